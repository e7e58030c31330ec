// The test binary's own write, fsync, close, flock and rename: see calls_support.h. Each looks the
// C library's up once, with RTLD_NEXT, and passes the call on to it.
#include "calls_support.h"

#include <cerrno>
#include <cstdio>

#include <dlfcn.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

std::string trace_part;
bool tracing = false;
std::vector<unit::seen_call> trace;

std::string fault_name;
std::string fault_part;
int fault_error = 0;
bool faulting = false;
int fault_count = 0;

template <typename Fn> Fn next(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

std::string path_of(int fd) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, target, sizeof target - 1);
    return length < 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

bool watched(const std::string &part, const std::string &path) {
    return !path.empty() && path.find(part) != std::string::npos;
}

void record(const char *name, const std::string &path, const char *to = "") {
    if (tracing && watched(trace_part, path))
        trace.push_back({name, path, to});
}

// Whether this call is to fail; the caller then returns -1 with errno set.
bool to_fail(const char *name, const std::string &path) {
    if (!faulting || fault_name != name || !watched(fault_part, path))
        return false;
    ++fault_count;
    return true;
}

// A call on a descriptor that takes effect, then fails if a fault says so.
int done_then_failed(const char *name, int fd, int (*real)(int)) {
    if (!tracing && !faulting)
        return real(fd);
    std::string path = path_of(fd);
    record(name, path);
    int result = real(fd);
    if (to_fail(name, path)) {
        errno = fault_error;
        return -1;
    }
    return result;
}

} // namespace

namespace unit {

call_trace::call_trace(std::string path_part) {
    trace_part = std::move(path_part);
    trace.clear();
    tracing = true;
}

call_trace::~call_trace() {
    tracing = false;
}

std::vector<seen_call> call_trace::calls() const {
    return trace;
}

call_fault::call_fault(std::string_view name, std::string path_part, int error) {
    fault_name = name;
    fault_part = std::move(path_part);
    fault_error = error;
    fault_count = 0;
    faulting = true;
}

call_fault::~call_fault() {
    faulting = false;
}

int call_fault::failed() const {
    return fault_count;
}

} // namespace unit

extern "C" {

ssize_t write(int fd, const void *data, size_t size) {
    static auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    if (tracing)
        record("write", path_of(fd));
    return real(fd, data, size);
}

int fsync(int fd) {
    static auto real = next<int (*)(int)>("fsync");
    return done_then_failed("fsync", fd, real);
}

int close(int fd) {
    static auto real = next<int (*)(int)>("close");
    return done_then_failed("close", fd, real);
}

int flock(int fd, int operation) {
    static auto real = next<int (*)(int, int)>("flock");
    if (!tracing && !faulting)
        return real(fd, operation);
    std::string path = path_of(fd);
    record("flock", path);
    if (to_fail("flock", path)) {
        errno = fault_error;
        return -1;
    }
    return real(fd, operation);
}

int rename(const char *from, const char *to) {
    static auto real = next<int (*)(const char *, const char *)>("rename");
    record("rename", from, to);
    if (to_fail("rename", from)) {
        errno = fault_error;
        return -1;
    }
    return real(from, to);
}

} // extern "C"
