// Test-only LD_PRELOAD library that gives sensor.cgi the faults of a worn camera, so that tests can
// see how it takes them. Each fault is off unless its variable is set:
//
// FAULT_READ_PATH      reads of the file at this path behave as on a worn flash block: a read
//                      never passes offset FAULT_READ_GOOD (4096 unless set), and a read at or
//                      behind it fails with EIO. So a larger file's first read is short, and its
//                      second fails.
// FAULT_MALLOC_SIZE    every malloc of exactly this many bytes returns NULL, from the point that
//                      FAULT_MALLOC_FROM names: "connect" (unless set), once the program has
//                      connected to the image daemon; "start", from the program's start (choose a
//                      size that only the allocation under test asks for, such as a settings
//                      file's size and one).
// FAULT_HOLD_CONNECT   a connect to the image daemon returns only once the daemon has sent
//                      something (or after 5 s), so that a reply is pending when the program
//                      first waits on the connection.
// FAULT_REALLOC_SIZE   every realloc to exactly this many bytes returns NULL, the block left as
//                      it was (the text of a save that grows, say).
// FAULT_NO_ROOM        posix_fallocate lengthens the file by half the room asked for beyond its
//                      end, then fails with ENOSPC: what a disk that fills up part-way through
//                      the reservation leaves.
// FAULT_WRITE_ERRNO    every write to what standard output was at the start (through any
//                      descriptor that shares it) fails with this errno (5 for EIO).
// FAULT_SLOW_INPUT     every wait in poll for standard input lasts its whole timeout on the
//                      monotonic clock, however soon its bytes come: what is read after a wait
//                      arrived at the wait's very end. So a body that needs a second wait is still
//                      arriving at its deadline, at once and on any machine.
// FAULT_SLEEP_LOG      each sleep and usleep of the program is written to the file at this path
//                      as a line with the monotonic clock's seconds when it began ("sleep 3
//                      81234.567890", "usleep 200000 ...") before it sleeps as asked: the
//                      program's fixed waits seen as events, not guessed from its running time.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr long kDefaultGoodBytes = 4096;
constexpr int kHoldMilliseconds = 5000;

template <typename Fn> Fn real(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

const char *read_path = nullptr;
long good_bytes = kDefaultGoodBytes;
std::size_t malloc_size = 0;
bool malloc_from_start = false;
bool hold_connect = false;
bool connected = false;
std::size_t realloc_size = 0;
bool no_room = false;
int write_errno = 0;
struct stat first_output {};
bool slow_input = false;
// What the waits for standard input added to the monotonic clock.
long long slow_input_nanoseconds = 0;
const char *sleep_log = nullptr;
bool configured = false;

void configure() {
    if (configured)
        return;
    configured = true;
    read_path = std::getenv("FAULT_READ_PATH");
    if (const char *good = std::getenv("FAULT_READ_GOOD"))
        good_bytes = std::strtol(good, nullptr, 10);
    if (const char *size = std::getenv("FAULT_MALLOC_SIZE"))
        malloc_size = std::strtoul(size, nullptr, 10);
    if (const char *from = std::getenv("FAULT_MALLOC_FROM"))
        malloc_from_start = std::strcmp(from, "start") == 0;
    hold_connect = std::getenv("FAULT_HOLD_CONNECT") != nullptr;
    if (const char *size = std::getenv("FAULT_REALLOC_SIZE"))
        realloc_size = std::strtoul(size, nullptr, 10);
    no_room = std::getenv("FAULT_NO_ROOM") != nullptr;
    if (const char *error = std::getenv("FAULT_WRITE_ERRNO")) {
        write_errno = static_cast<int>(std::strtol(error, nullptr, 10));
        if (fstat(STDOUT_FILENO, &first_output) != 0)
            write_errno = 0;
    }
    slow_input = std::getenv("FAULT_SLOW_INPUT") != nullptr;
    sleep_log = std::getenv("FAULT_SLEEP_LOG");
}

// One line of the sleep log, appended whole.
void log_sleep(const char *call, unsigned long amount) {
    configure();
    if (sleep_log == nullptr)
        return;
    int fd = open(sleep_log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[96];
    int length = std::snprintf(line, sizeof line, "%s %lu %lld.%09ld\n", call, amount,
                               static_cast<long long>(now.tv_sec), now.tv_nsec);
    if (length > 0 && write(fd, line, static_cast<size_t>(length)) < 0) {
        // Nothing to do: the test reading the log sees the line missing.
    }
    close(fd);
}

bool is_first_output(int fd) {
    struct stat facts {};
    return write_errno != 0 && fstat(fd, &facts) == 0 && facts.st_dev == first_output.st_dev &&
           facts.st_ino == first_output.st_ino;
}

bool is_worn(int fd) {
    if (read_path == nullptr)
        return false;
    char link[64];
    char target[512];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, target, sizeof target - 1);
    if (length < 0)
        return false;
    target[length] = '\0';
    return std::strcmp(target, read_path) == 0;
}

// The C library's (or a sanitizer runtime's) malloc and free, looked up once this library starts:
// a lookup from inside malloc could run in the middle of the loader's own, which allocates.
void *(*next_malloc)(size_t) = nullptr;
void (*next_free)(void *) = nullptr;
void *(*next_realloc)(void *, size_t) = nullptr;

// Blocks handed out before then (the loader's error texts while a sanitizer runtime starts up):
// never freed.
constexpr std::size_t kEarlyRoom = 64 * 1024;
alignas(std::max_align_t) unsigned char early_blocks[kEarlyRoom];
std::size_t early_used = 0;

bool is_early(void *block) {
    auto *byte = static_cast<unsigned char *>(block);
    return byte >= early_blocks && byte < early_blocks + sizeof early_blocks;
}

__attribute__((constructor(101))) void look_up_the_allocator() {
    next_malloc = real<void *(*)(size_t)>("malloc");
    next_free = real<void (*)(void *)>("free");
    next_realloc = real<void *(*)(void *, size_t)>("realloc");
    // Before the program's first allocation, which may be the one to fail.
    configure();
}

// The reservation that FAULT_NO_ROOM gives: half of the new room, then no more.
int reserve_in_part(int fd, off_t offset, off_t length) {
    struct stat facts {};
    if (fstat(fd, &facts) == 0 && offset + length > facts.st_size &&
        ftruncate(fd, facts.st_size + (offset + length - facts.st_size + 1) / 2) != 0)
        return errno;
    return ENOSPC;
}

} // namespace

extern "C" {

ssize_t read(int fd, void *buffer, size_t size) {
    static auto next = real<ssize_t (*)(int, void *, size_t)>("read");
    configure();
    if (!is_worn(fd))
        return next(fd, buffer, size);
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0 || at >= good_bytes) {
        errno = EIO;
        return -1;
    }
    std::size_t room = static_cast<std::size_t>(good_bytes - at);
    return next(fd, buffer, size < room ? size : room);
}

void *malloc(size_t size) {
    if (next_malloc == nullptr) {
        std::size_t rounded =
            (size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
        if (early_used + rounded > sizeof early_blocks)
            return nullptr;
        void *block = early_blocks + early_used;
        early_used += rounded;
        return block;
    }
    if ((connected || malloc_from_start) && malloc_size != 0 && size == malloc_size) {
        errno = ENOMEM;
        return nullptr;
    }
    return next_malloc(size);
}

void free(void *block) {
    if (block == nullptr || is_early(block) || next_free == nullptr)
        return;
    next_free(block);
}

// Only for blocks of the early room, which the real realloc does not know; what lies behind such
// a block in the room is copied along with it, which is harmless.
void *realloc(void *block, size_t size) {
    if (realloc_size != 0 && size == realloc_size && next_malloc != nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    if (!is_early(block)) {
        if (next_realloc == nullptr)
            next_realloc = real<void *(*)(void *, size_t)>("realloc");
        return next_realloc(block, size);
    }
    void *moved = malloc(size);
    if (moved != nullptr) {
        auto left = static_cast<std::size_t>(early_blocks + sizeof early_blocks -
                                             static_cast<unsigned char *>(block));
        std::memcpy(moved, block, size < left ? size : left);
    }
    return moved;
}

int connect(int fd, const struct sockaddr *address, socklen_t length) {
    static auto next = real<int (*)(int, const struct sockaddr *, socklen_t)>("connect");
    configure();
    int result = next(fd, address, length);
    connected = true;
    if (result == 0 && hold_connect) {
        pollfd ready{fd, POLLIN, 0};
        poll(&ready, 1, kHoldMilliseconds);
    }
    return result;
}

ssize_t write(int fd, const void *data, size_t size) {
    static auto next = real<ssize_t (*)(int, const void *, size_t)>("write");
    configure();
    if (is_first_output(fd)) {
        errno = write_errno;
        return -1;
    }
    return next(fd, data, size);
}

// Programs built with 64-bit file offsets call the second name.
int posix_fallocate(int fd, off_t offset, off_t length) {
    static auto next = real<int (*)(int, off_t, off_t)>("posix_fallocate");
    configure();
    return no_room ? reserve_in_part(fd, offset, length) : next(fd, offset, length);
}

int posix_fallocate64(int fd, off_t offset, off_t length) {
    static auto next = real<int (*)(int, off_t, off_t)>("posix_fallocate64");
    configure();
    return no_room ? reserve_in_part(fd, offset, length) : next(fd, offset, length);
}

int clock_gettime(clockid_t clock, struct timespec *now) {
    static auto next = real<int (*)(clockid_t, struct timespec *)>("clock_gettime");
    int result = next(clock, now);
    if (result == 0 && clock == CLOCK_MONOTONIC && slow_input_nanoseconds != 0) {
        constexpr long long kBillion = 1000000000;
        long long total = now->tv_nsec + slow_input_nanoseconds;
        now->tv_sec += static_cast<time_t>(total / kBillion);
        now->tv_nsec = static_cast<long>(total % kBillion);
    }
    return result;
}

int poll(struct pollfd *fds, nfds_t count, int timeout) {
    static auto next = real<int (*)(struct pollfd *, nfds_t, int)>("poll");
    configure();
    int result = next(fds, count, timeout);
    if (slow_input && count == 1 && fds[0].fd == STDIN_FILENO && timeout > 0)
        slow_input_nanoseconds += static_cast<long long>(timeout) * 1000000;
    return result;
}

unsigned int sleep(unsigned int seconds) {
    static auto next = real<unsigned int (*)(unsigned int)>("sleep");
    log_sleep("sleep", seconds);
    return next(seconds);
}

int usleep(useconds_t microseconds) {
    static auto next = real<int (*)(useconds_t)>("usleep");
    log_sleep("usleep", microseconds);
    return next(microseconds);
}

} // extern "C"
