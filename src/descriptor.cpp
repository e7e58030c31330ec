// File descriptors the program owns (see descriptor.h).
#include "descriptor.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace {

// statx's path of a call about the descriptor itself: our own, for the page it lies on (see
// describe_descriptor). Where the kernel lacks statx, the C library answers it through fstatat.
constexpr char kThisDescriptor[] = "";

} // namespace

descriptor::~descriptor() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool descriptor::close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
}

bool describe_descriptor(int fd, struct statx *facts) {
    return statx(fd, kThisDescriptor, AT_EMPTY_PATH, STATX_BASIC_STATS, facts) == 0;
}

bool write_all(int fd, std::string_view data, off_t offset) {
    while (!data.empty()) {
        ssize_t written = offset == kOwnOffset ? write(fd, data.data(), data.size())
                                               : pwrite(fd, data.data(), data.size(), offset);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(written));
        if (offset != kOwnOffset)
            offset += written;
    }
    return true;
}

ssize_t read_up_to(int fd, char *buffer, std::size_t room) {
    std::size_t length = 0;
    while (length < room) {
        ssize_t got = read(fd, buffer + length, room - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        length += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(length);
}
