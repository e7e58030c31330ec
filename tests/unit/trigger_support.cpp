// The held connect() of trigger_support.h: the trigger client's connect() resolves to this one in
// the test program, which calls the C library's.
#include "trigger_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "trigger.h"

namespace unit {

std::atomic<bool> hold_connect{false};
std::atomic<int> hold_for_bytes{0};

void call_with_stdout_on_stderr(const char *payload) {
    std::fflush(stdout);
    dup2(2, 1);
    call_imgset(payload);
    std::fflush(stdout);
    std::exit(0);
}

} // namespace unit

namespace {

// A busy machine may take its time to answer; a minute is room enough.
void wait_for_reply(int fd) {
    for (int round = 0; round < 6000; ++round) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 10) > 0) {
            int pending = 0;
            ioctl(fd, FIONREAD, &pending);
            if (pending >= unit::hold_for_bytes || (ready.revents & POLLHUP) != 0)
                return;
        }
    }
}

} // namespace

extern "C" int connect(int fd, const struct sockaddr *address, socklen_t length) {
    using connect_function = int (*)(int, const struct sockaddr *, socklen_t);
    static auto next = reinterpret_cast<connect_function>(dlsym(RTLD_NEXT, "connect"));
    int result = next(fd, address, length);
    if (result == 0 && unit::hold_connect) {
        int saved = errno;
        wait_for_reply(fd);
        errno = saved;
    }
    return result;
}
