// File descriptors that the program owns: the wrapper that closes one on every path, the look at
// an open file that a request's reads use, the write loop that every writer of a whole text uses
// (the settings file's copy and in-place rewrite, onvif.cgi's answer), and the read loop of every
// reader of a small whole file. None allocates or prints.
#pragma once

#include <cstddef>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

// An open descriptor, closed when it goes; not copyable. -1 holds none.
class descriptor {
  public:
    explicit descriptor(int fd) : fd_(fd) {}
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;
    ~descriptor();
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and tells whether the close succeeded; a written file's close must be checked.
    bool close();

  private:
    int fd_;
};

// What fstat() says of an open descriptor, as statx gives it: true when it answered. The settings
// file's read and onvif.cgi's own files are looked at through it alike, never through fstat as
// well: each C library function a run calls costs the dynamic loader a symbol lookup at its first
// call (600 to 2,000 instructions). fstat besides hands the kernel an empty path from the C
// library's own read-only data, whose page costs every report a window of resident memory.
bool describe_descriptor(int fd, struct statx *facts);

// write_all's offset for a descriptor's own position (write), rather than a given one (pwrite).
inline constexpr off_t kOwnOffset = -1;
// Writes every byte of data, going on after a short write or an interruption: true when all went
// out, false after an error (errno as the call left it) or a write that took nothing. From offset
// on when one is given, else at the descriptor's own position.
bool write_all(int fd, std::string_view data, off_t offset = kOwnOffset);

// Reads until the end of the file or until room bytes are in, going on after an interruption
// only: the count read, or -1 after any other error (errno as the call left it). A reader that
// asks for one byte more than it takes tells a file too long from one that fits.
ssize_t read_up_to(int fd, char *buffer, std::size_t room);
