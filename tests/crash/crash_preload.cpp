// Test-only LD_PRELOAD library that ends sensor.cgi in the middle of a save, so that tests can see
// what a crash at each step leaves on storage.
//
// It counts the calls a save makes that change files or descriptors (fwrite, fflush, write, fsync,
// fdatasync, fchmod, close, fclose, closedir, mkstemp, rename, unlink, unlinkat) and ends the
// process with _exit(86) at the call whose number (from 1) CRASH_AT_CALL gives,
// before that call takes effect; a write-type call first writes half of its data, so a torn copy
// is left behind. Counting stops at the first connect, where the program turns to the image
// daemon: the save is over by then. CRASH_SLOW_SYNC_MS makes every fsync sleep that long, which
// widens the window between the read of the settings text and the rename for the lock tests.
// CRASH_SIGNAL_AFTER_RENAME=N sends the process signal N as soon as a rename has replaced a file,
// and CRASH_SIGNAL_AT_CONNECT=N as soon as a connect has succeeded, as a web server's signal on a
// hang-up would come at that moment; neither ends the process itself.
#include <cstdio>
#include <cstdlib>

#include <dirent.h>
#include <signal.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// Distinct from every status the program itself ends with (0, 1 and 255).
constexpr int kCrashExitStatus = 86;

long crash_at = -1;
long slow_sync_ms = 0;
long signal_after_rename = 0;
long signal_at_connect = 0;
long calls = 0;
bool counting = true;
bool configured = false;

template <typename Fn> Fn real(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

long env_number(const char *name, long fallback) {
    const char *text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

void configure() {
    if (configured)
        return;
    configured = true;
    crash_at = env_number("CRASH_AT_CALL", -1);
    slow_sync_ms = env_number("CRASH_SLOW_SYNC_MS", 0);
    signal_after_rename = env_number("CRASH_SIGNAL_AFTER_RENAME", 0);
    signal_at_connect = env_number("CRASH_SIGNAL_AT_CONNECT", 0);
}

// Says on standard error where the process was ended, without passing through the wrappers.
[[noreturn]] void end_here(const char *what) {
    static auto raw_write = real<ssize_t (*)(int, const void *, size_t)>("write");
    char line[128];
    int length =
        std::snprintf(line, sizeof line, "crash_preload: ended at call %ld (%s)\n", calls, what);
    if (length > 0)
        raw_write(2, line, static_cast<size_t>(length));
    _exit(kCrashExitStatus);
}

// True when this call is the one to end the process at.
bool is_fatal() {
    configure();
    if (!counting)
        return false;
    ++calls;
    return calls == crash_at;
}

} // namespace

extern "C" {

size_t fwrite(const void *data, size_t size, size_t count, FILE *stream) {
    static auto next = real<size_t (*)(const void *, size_t, size_t, FILE *)>("fwrite");
    static auto flush = real<int (*)(FILE *)>("fflush");
    if (is_fatal()) {
        // Half the text on storage: what a crash in the middle of writing leaves.
        next(data, 1, size * count / 2, stream);
        flush(stream);
        end_here("fwrite");
    }
    return next(data, size, count, stream);
}

int fflush(FILE *stream) {
    static auto next = real<int (*)(FILE *)>("fflush");
    if (is_fatal())
        end_here("fflush");
    return next(stream);
}

ssize_t write(int fd, const void *data, size_t size) {
    static auto next = real<ssize_t (*)(int, const void *, size_t)>("write");
    if (is_fatal()) {
        next(fd, data, size / 2);
        end_here("write");
    }
    return next(fd, data, size);
}

int fsync(int fd) {
    static auto next = real<int (*)(int)>("fsync");
    if (is_fatal())
        end_here("fsync");
    configure();
    if (slow_sync_ms > 0) {
        timespec pause{slow_sync_ms / 1000, (slow_sync_ms % 1000) * 1000000};
        nanosleep(&pause, nullptr);
    }
    return next(fd);
}

int fdatasync(int fd) {
    static auto next = real<int (*)(int)>("fdatasync");
    if (is_fatal())
        end_here("fdatasync");
    return next(fd);
}

int fchmod(int fd, mode_t mode) {
    static auto next = real<int (*)(int, mode_t)>("fchmod");
    if (is_fatal())
        end_here("fchmod");
    return next(fd, mode);
}

int close(int fd) {
    static auto next = real<int (*)(int)>("close");
    if (is_fatal())
        end_here("close");
    return next(fd);
}

int fclose(FILE *stream) {
    static auto next = real<int (*)(FILE *)>("fclose");
    if (is_fatal())
        end_here("fclose");
    return next(stream);
}

int closedir(DIR *dir) {
    static auto next = real<int (*)(DIR *)>("closedir");
    if (is_fatal())
        end_here("closedir");
    return next(dir);
}

int mkstemp(char *pattern) {
    static auto next = real<int (*)(char *)>("mkstemp");
    if (is_fatal())
        end_here("mkstemp");
    return next(pattern);
}

int mkstemp64(char *pattern) {
    static auto next = real<int (*)(char *)>("mkstemp64");
    if (is_fatal())
        end_here("mkstemp64");
    return next(pattern);
}

int rename(const char *from, const char *to) {
    static auto next = real<int (*)(const char *, const char *)>("rename");
    if (is_fatal())
        end_here("rename");
    int done = next(from, to);
    if (done == 0 && signal_after_rename > 0)
        kill(getpid(), static_cast<int>(signal_after_rename));
    return done;
}

int unlink(const char *path) {
    static auto next = real<int (*)(const char *)>("unlink");
    if (is_fatal())
        end_here("unlink");
    return next(path);
}

int unlinkat(int folder, const char *path, int flags) {
    static auto next = real<int (*)(int, const char *, int)>("unlinkat");
    if (is_fatal())
        end_here("unlinkat");
    return next(folder, path, flags);
}

int connect(int fd, const struct sockaddr *address, socklen_t length) {
    static auto next = real<int (*)(int, const struct sockaddr *, socklen_t)>("connect");
    configure();
    counting = false;
    int done = next(fd, address, length);
    if (done == 0 && signal_at_connect > 0)
        kill(getpid(), static_cast<int>(signal_at_connect));
    return done;
}

} // extern "C"
