// The calls a save makes on files and folders (write, fsync, close, flock, rename), seen and
// failed on demand. The unit test binary defines these C library functions itself, so the library
// linked into it calls them here; each passes the call on to the C library's unchanged unless a
// test watches files whose path holds a given text. Then a call_trace records each such call in
// order, and a call_fault makes the named call fail with an error instead. A closed descriptor's
// path is no longer known, so each call is told by the path its descriptor had when called.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace unit {

struct seen_call {
    std::string name; // "write", "fsync", "close", "flock" or "rename"
    std::string path; // the file or folder the call went to; rename's old name
    std::string to;   // rename's new name
};

// Records the calls on paths that hold path_part for the life of the object.
class call_trace {
  public:
    explicit call_trace(std::string path_part);
    call_trace(const call_trace &) = delete;
    call_trace &operator=(const call_trace &) = delete;
    ~call_trace();
    std::vector<seen_call> calls() const;
};

// Makes every call of this name on a path that holds path_part fail with the error, for the life
// of the object: close and fsync after the descriptor was closed or synced (as a failed close or
// sync of a written file leaves it: the data's fate unknown), flock without locking, rename
// (told by its old name) without renaming.
class call_fault {
  public:
    call_fault(std::string_view name, std::string path_part, int error);
    call_fault(const call_fault &) = delete;
    call_fault &operator=(const call_fault &) = delete;
    ~call_fault();
    // How many calls it failed.
    int failed() const;
};

} // namespace unit
