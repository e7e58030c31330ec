// The program's own folder and files (see program_folder.h).
#include "program_folder.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

bool is_this_user(uid_t user) {
    return user == geteuid();
}

} // namespace

int open_program_folder() {
    // Made with its mode whatever the umask: mkdir takes the umask off, chmod would follow a link.
    if (mkdir(kProgramFolder, kProgramFolderMode) == 0)
        chmod(kProgramFolder, kProgramFolderMode);
    int fd = open(kProgramFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct statx facts {};
    if (!describe_descriptor(fd, &facts) || !S_ISDIR(facts.stx_mode) ||
        !is_this_user(facts.stx_uid) || (facts.stx_mode & kOthersWrite) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool is_sole_writer_file(int fd, bool (*owner_ok)(uid_t)) {
    struct statx facts {};
    return describe_descriptor(fd, &facts) && S_ISREG(facts.stx_mode) && owner_ok(facts.stx_uid) &&
           (facts.stx_mode & kOthersWrite) == 0;
}

int open_program_file(int folder, const char *name, bool create) {
    int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
    int fd = openat(folder, name, flags, kProgramFileMode);
    if (fd < 0)
        return -1;
    if (!is_sole_writer_file(fd, is_this_user)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool lock_exclusive(int fd) {
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

bool rebuild_table(int fd, const void *header, std::size_t header_bytes, off_t size) {
    if (ftruncate(fd, 0) != 0)
        return false;
    // Every page allocated now: a later write of a record never meets a full /tmp. The header
    // goes last, so that a table whose room ran out is never taken for one.
    int failed = posix_fallocate(fd, 0, size);
    if (failed != 0) {
        errno = failed;
        return false;
    }
    return pwrite(fd, header, header_bytes, 0) == static_cast<ssize_t>(header_bytes);
}

int open_program_table(const char *name, const void *header, std::size_t header_bytes, off_t size) {
    descriptor folder(open_program_folder());
    if (!folder.valid())
        return -1;
    int fd = open_program_file(folder.get(), name, true);
    if (fd < 0)
        return -1;
    // Looked at under the lock: another process may be making it anew.
    bool locked = lock_exclusive(fd);
    constexpr std::size_t kLongestHeader = 64;
    unsigned char found[kLongestHeader];
    struct statx facts {};
    bool holds = header_bytes <= sizeof found && describe_descriptor(fd, &facts) &&
                 facts.stx_size == static_cast<std::uint64_t>(size) &&
                 pread(fd, found, header_bytes, 0) == static_cast<ssize_t>(header_bytes) &&
                 std::memcmp(found, header, header_bytes) == 0;
    if (!locked || (!holds && !rebuild_table(fd, header, header_bytes, size))) {
        int why = errno;
        close(fd);
        errno = why;
        return -1;
    }
    return fd;
}
