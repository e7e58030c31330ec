// The folder of onvif.cgi's own files (the nonce store, the Digest key, the failure table) and
// how a file there is believed. /tmp is open to every user of the camera, so the folder counts only
// when it is a real folder of the program's user that no one else can write; the service file
// or init script of the package makes it at boot (mode 0700), before any other user could, and the
// program makes it itself where it is missing. A file there is opened without following a link
// and without waiting on a FIFO, and counts only as a regular file of the program's user that no
// one else can write.
#pragma once

#include <cstddef>

#include <sys/types.h>

#include "descriptor.h"

inline constexpr char kProgramFolder[] = "/tmp/onvif";
inline constexpr mode_t kProgramFolderMode = 0700;
inline constexpr mode_t kProgramFileMode = 0600;

// The program's folder as a descriptor; -1 when it is missing and cannot be made, or is not the
// program's own (another owner, writable by others, a link).
int open_program_folder();
// The file name in the folder, O_RDWR, made (kProgramFileMode) when create is set; -1 when it
// cannot be had or is not the program's own regular file.
int open_program_file(int folder, const char *name, bool create);
// Whether the opened file is a regular file of the owner that nobody but its owner can write.
bool is_sole_writer_file(int fd, bool (*owner_ok)(uid_t));
// An exclusive flock on fd, waited for; false when it cannot be had.
bool lock_exclusive(int fd);

// A table of the program: the file name in the folder, of exactly size bytes that begin with the
// header given (its magic and geometry), opened, locked exclusively until the descriptor closes,
// and made anew (the header, then zeros, every byte allocated) when it is missing or is not such
// a file. -1 when it cannot be had, with errno ENOSPC (or EDQUOT) where /tmp had no room for it.
int open_program_table(const char *name, const void *header, std::size_t header_bytes, off_t size);
// The table made anew, empty, its room allocated: false when it cannot be, errno saying why.
bool rebuild_table(int fd, const void *header, std::size_t header_bytes, off_t size);
