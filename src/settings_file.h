// Settings files on disk: the one place that opens, locks and replaces a KEY=value settings file.
// Everything else hands texts to it and takes texts from it.
//
// Readers. read_settings_file() reads a file whole or not at all: a read error, a short read or a
// file that changed size while it was read is a failed read, never a shorter text. The text
// holds every byte of the file, NUL bytes included, with one NUL behind it, so that C-string
// lookups end at the file's end or at its first NUL byte. Readers take no lock: a file replaced by
// a save is seen old or new, whole.
//
// Savers. Every writer of a settings file follows one sequence:
//
//   settings_save save;
//   save.begin(path, &text)   lock the folder of the real file (a symbolic link is followed to
//                             its target, which is what gets replaced, in its own folder) and
//                             read the text whole under that lock
//   ... make the new text from it ...
//   save.commit(data, size)   sweep the copies that dead savers left beside the file, check that
//                             the file may be written (as an in-place writer would: it is opened
//                             for writing, not truncated), write a copy beside it, give the copy
//                             the file's mode, owner and group, sync it, rename it over the
//                             file, sync the folder
//
// and the save's end releases the lock; a save that is never committed leaves the file as it
// was. Nothing between begin and commit may touch the file by other means.
//
// What a committed save promises:
// - Readers in other processes see the old file or the new one, whole, and so does the storage
//   after a crash or a power cut at any moment: the copy is synced before the rename, the folder
//   after it. A copy that a crash leaves behind is removed by the next save of that file.
// - Concurrent savers of one file are serialised from the read to the rename, so none loses the
//   changes of another. The lock is flock() on the folder, which is never replaced itself; the
//   kernel releases it when its holder dies, so a dead saver never blocks the next one. On a file
//   system without flock() the save goes on unlocked (concurrent saves may then lose one
//   another's changes, each file still whole) and leaves old copies alone, since it cannot tell a
//   dead saver's copy from a live one's. A lock refused for any other reason fails the save.
// - The file stays what it was: its bytes other than the ones the caller changed, its mode, owner
//   and group, its hard links, and a symbolic link in front of it.
// - A failed commit reports cannot_write (nothing written: the file may not be written, its lock
//   or the name of its copy could not be had), write_failed or rename_failed, with the file as it
//   was. The one exception is write_failed after the rename, when only the folder sync failed:
//   the new text is then in place, but the save is reported as failed all the same, since the
//   new name may not survive a power cut and so must not be called stored.
// - The in-place path below leaves a failed save's file whole only when it fails before writing
//   (no room for the longer text); a write that fails part-way leaves it torn.
//
// Where no faithful copy can be made (the folder may not be written, the file has more than one
// hard link, or the copy cannot be given the file's owner and group), commit rewrites the file in
// place, as savers always did before copies were made, under the same lock: room for a longer
// text is reserved first, then the whole text is written, the file cut to its length and synced,
// every result checked. That path is NOT crash-safe: a crash or power cut while it writes can
// leave a mix of the old and new text, and a reader may see one. It exists because refusing
// those files would stop saves that always worked.
#pragma once

#include <cstddef>

#include <sys/stat.h>
#include <sys/types.h>

#include "status.h"

// Room for the name of the copy beside a settings file: the real file's path and a unique suffix.
// A file whose copy's name does not fit is not saved (cannot_write).
inline constexpr std::size_t kTempPathSize = 128;

// The results of the readers and savers: ok, cannot_open, read_failed, no_memory, cannot_write,
// write_failed or rename_failed of the program's one status type.
using settings_status = status;

// A whole settings file: size bytes and a NUL behind them, in one malloc'd block that belongs to
// whoever holds the text.
struct file_text {
    char *data = nullptr;
    std::size_t size = 0;
};

// Reads the file whole into *text. ok, cannot_open, read_failed or no_memory; prints nothing.
settings_status read_settings_file(const char *path, file_text *text);

// One read(2)-like step of the reader, so that tests can hand it short reads and failures.
using read_step = ssize_t (*)(int fd, void *buffer, std::size_t size);
// Reads an open file of `size` bytes (its size when it was opened) whole into *text through step:
// the reader behind read_settings_file. ok, read_failed or no_memory.
settings_status read_settings_descriptor(int fd, std::size_t size, file_text *text, read_step step);

// One save of one settings file; see the sequence above. Not copyable.
class settings_save {
  public:
    settings_save() = default;
    settings_save(const settings_save &) = delete;
    settings_save &operator=(const settings_save &) = delete;
    ~settings_save();

    // Locks and reads. The path must outlive the save. ok, cannot_open, read_failed or
    // no_memory; a lock that could not be had is reported by commit, so that a save that turns
    // out to change nothing still succeeds.
    settings_status begin(const char *path, file_text *text);
    // Replaces the file's text by size bytes from data. ok, cannot_write, write_failed or
    // rename_failed.
    settings_status commit(const char *data, std::size_t size);

  private:
    settings_status commit_copy(const char *data, std::size_t size, bool *in_place);
    settings_status rewrite_in_place(int file, const char *data, std::size_t size);

    const char *real_path_ = nullptr; // the file replaced: the path, or its link's target
    char *resolved_ = nullptr;        // the target's path, when the path is a link
    int folder_ = -1;                 // the real file's folder, locked when locked_
    bool locked_ = false;
    bool lock_refused_ = false; // the folder could not be opened or locked on a file system
                                // that has locks
    struct statx file_ {};      // the file as it was read
};
