// Settings files on disk: reading whole, the locked save through a synced copy, and the in-place
// rewrite where no faithful copy can be made. The contract is in settings_file.h.
#include "settings_file.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "descriptor.h"
#include "trusted_users.h"

namespace {

// Temporary copies are named after the file, so a saver that holds the folder lock knows that any
// copy of that name it finds was left by a saver that died.
constexpr const char kTempSuffix[] = ".tmp.XXXXXX";
constexpr std::size_t kUniqueLetters = 6; // the XXXXXX that mkstemp fills in

std::string_view folder_part(std::string_view path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    if (slash == 0)
        return "/";
    return {path.data(), slash};
}

std::string_view base_part(std::string_view path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return path;
    return {path.data() + slash + 1, path.size() - slash - 1};
}

int open_folder_of(const char *path) {
    std::string_view folder = folder_part(path);
    char name[kTempPathSize];
    if (folder.size() >= sizeof name)
        return -1;
    std::memcpy(name, folder.data(), folder.size());
    name[folder.size()] = '\0';
    return open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// File systems without flock() say so with one of these.
bool lock_unsupported(int error) {
    return error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS || error == EINVAL;
}

// Only a saver holding the lock on the folder may call this: the folder is that lock's descriptor.
void remove_stale_copies(int folder_fd, const char *path) {
    std::string_view base = base_part(path);
    std::string_view suffix(kTempSuffix, sizeof kTempSuffix - 1 - kUniqueLetters);
    // The folder listing takes a descriptor of its own, so the lock stays held.
    int folder = dup(folder_fd);
    if (folder < 0)
        return;
    DIR *dir = fdopendir(folder);
    if (dir == nullptr) {
        close(folder);
        return;
    }
    while (dirent *entry = readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name.size() == base.size() + suffix.size() + kUniqueLetters && name.starts_with(base) &&
            std::string_view(name.data() + base.size(), suffix.size()) == suffix)
            unlinkat(dirfd(dir), entry->d_name, 0);
    }
    closedir(dir);
}

int sync_retrying(int fd) {
    int result;
    while ((result = fsync(fd)) != 0 && errno == EINTR) {
    }
    return result;
}

// A symbolic link at a settings path is followed only when it and the folder it stands in belong
// to root or the program's user: a link that anyone else placed (in /tmp, or in a folder open to
// others) would point the reads and saves at a file of that user's choosing.
bool trusted_link(const char *path, const struct stat &link) {
    if (!is_program_user(link.st_uid))
        return false;
    descriptor folder(open_folder_of(path));
    struct statx info {};
    return folder.get() >= 0 && describe_descriptor(folder.get(), &info) &&
           is_program_user(info.stx_uid);
}

settings_status open_and_read(const char *path, file_text *text, struct statx *info) {
    // Never waiting in open: a FIFO put at the path would hold it until a writer came. A link is
    // looked at before it is followed, which costs nothing where there is none.
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    int fd = open(path, kFlags | O_NOFOLLOW);
    if (fd < 0 && errno == ELOOP) {
        struct stat link {};
        if (lstat(path, &link) != 0 || !S_ISLNK(link.st_mode) || !trusted_link(path, link))
            return settings_status::cannot_open;
        fd = open(path, kFlags);
    }
    descriptor file(fd);
    if (file.get() < 0)
        return settings_status::cannot_open;
    // Only a regular file holds a settings text: a folder opens for reading too, a FIFO or a
    // device would give whatever its other end sends, for as long as it sends.
    if (!describe_descriptor(file.get(), info) || !S_ISREG(info->stx_mode))
        return settings_status::cannot_open;
    if (info->stx_size >= SIZE_MAX)
        return settings_status::no_memory;
    return read_settings_descriptor(file.get(), static_cast<std::size_t>(info->stx_size), text,
                                    ::read);
}

} // namespace

settings_status read_settings_descriptor(int fd, std::size_t size, file_text *text,
                                         read_step step) {
    auto *block = static_cast<char *>(std::malloc(size + 1));
    if (block == nullptr)
        return settings_status::no_memory;
    // One byte more than the file holds is asked for, so that a file that grew shows at once; a
    // read that stops at the size is the end, as a regular file gives it.
    std::size_t total = 0;
    bool whole = false;
    for (;;) {
        std::size_t wanted = size + 1 - total;
        ssize_t got = step(fd, block + total, wanted);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || static_cast<std::size_t>(got) > wanted)
            break;
        total += static_cast<std::size_t>(got);
        if (got == 0 || total >= size) {
            whole = total == size;
            break;
        }
    }
    if (!whole) {
        std::free(block);
        return settings_status::read_failed;
    }
    block[size] = '\0';
    *text = {block, size};
    return settings_status::ok;
}

settings_status read_settings_file(const char *path, file_text *text) {
    struct statx info {};
    return open_and_read(path, text, &info);
}

settings_save::~settings_save() {
    // Closing the folder releases its lock.
    if (folder_ >= 0)
        close(folder_);
    std::free(resolved_);
}

settings_status settings_save::begin(const char *path, file_text *text) {
    real_path_ = path;
    // Through a link, the target is what is read and replaced, in its own folder.
    struct stat link {};
    if (lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
        if (!trusted_link(path, link))
            return settings_status::cannot_open;
        resolved_ = realpath(path, nullptr);
        if (resolved_ == nullptr)
            return settings_status::cannot_open;
        real_path_ = resolved_;
    }
    folder_ = open_folder_of(real_path_);
    if (folder_ >= 0) {
        int result;
        while ((result = flock(folder_, LOCK_EX)) != 0 && errno == EINTR) {
        }
        locked_ = result == 0;
        lock_refused_ = result != 0 && !lock_unsupported(errno);
    } else {
        lock_refused_ = true;
    }
    // Held from here to the rename, so concurrent saves never lose one another's changes.
    return open_and_read(real_path_, text, &file_);
}

settings_status settings_save::commit(const char *data, std::size_t size) {
    if (real_path_ == nullptr || lock_refused_)
        return settings_status::cannot_write;
    if (locked_)
        remove_stale_copies(folder_, real_path_);
    // The check an in-place writer makes: a file the saver may not write stays unwritten, even
    // though the folder would let a copy be renamed over it.
    descriptor file(open(real_path_, O_WRONLY | O_CLOEXEC));
    if (file.get() < 0)
        return settings_status::cannot_write;
    // Renaming a copy over one name of several would part it from the others.
    bool in_place = file_.stx_nlink > 1;
    if (!in_place) {
        settings_status status = commit_copy(data, size, &in_place);
        if (!in_place) {
            if (!file.close() && status == settings_status::ok)
                status = settings_status::write_failed;
            return status;
        }
    }
    settings_status status = rewrite_in_place(file.get(), data, size);
    if (!file.close())
        status = settings_status::write_failed;
    return status;
}

settings_status settings_save::commit_copy(const char *data, std::size_t size, bool *in_place) {
    char copy_path[kTempPathSize];
    int length = std::snprintf(copy_path, sizeof copy_path, "%s%s", real_path_, kTempSuffix);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof copy_path)
        return settings_status::cannot_write;
    // mkstemp creates the copy exclusively under a unique name: two savers never share one.
    int fd = mkstemp(copy_path);
    if (fd < 0) {
        // A folder that may not be written still holds a file that may.
        *in_place = errno == EACCES || errno == EPERM;
        return settings_status::cannot_write;
    }
    descriptor copy(fd);
    auto discard = [&](settings_status status) {
        unlink(copy_path);
        return status;
    };
    if (!write_all(fd, {data, size}))
        return discard(settings_status::write_failed);
    mode_t mode = file_.stx_mode & 07777;
    if (fchmod(fd, mode) != 0)
        return discard(settings_status::write_failed);
    if (fchown(fd, file_.stx_uid, file_.stx_gid) != 0) {
        // A copy that cannot belong to the file's owner and group must not take its place.
        *in_place = errno == EPERM;
        return discard(settings_status::write_failed);
    }
    // A change of owner clears the set-user-ID and set-group-ID bits; they are given again.
    if ((mode & (S_ISUID | S_ISGID)) != 0 && fchmod(fd, mode) != 0) {
        *in_place = errno == EPERM;
        return discard(settings_status::write_failed);
    }
    // The copy must be on storage before it takes the file's place, or a power cut after the
    // rename leaves an empty file behind.
    if (sync_retrying(fd) != 0 || !copy.close())
        return discard(settings_status::write_failed);
    if (std::rename(copy_path, real_path_) != 0)
        return discard(settings_status::rename_failed);
    // The rename itself lives in the folder; sync it so that the new name survives a power cut.
    // EINVAL is a file system that does not sync folders, whose renames are as lasting as it
    // makes them.
    if (sync_retrying(folder_) != 0 && errno != EINVAL)
        return settings_status::write_failed;
    return settings_status::ok;
}

settings_status settings_save::rewrite_in_place(int file, const char *data, std::size_t size) {
    auto old_size = static_cast<std::uintmax_t>(file_.stx_size);
    // Room for a longer text is had before any byte changes, so a full disk refuses the save
    // while the file is still whole.
    if (size > old_size) {
        if (posix_fallocate(file, 0, static_cast<off_t>(size)) != 0) {
            // Room reserved in part may have lengthened the file; its old text is untouched, and
            // the save has failed whether or not the length can be given back.
            int restored = ftruncate(file, static_cast<off_t>(old_size));
            (void)restored;
            return settings_status::write_failed;
        }
    }
    if (!write_all(file, {data, size}, 0))
        return settings_status::write_failed;
    if (size < old_size && ftruncate(file, static_cast<off_t>(size)) != 0)
        return settings_status::write_failed;
    if (sync_retrying(file) != 0)
        return settings_status::write_failed;
    return settings_status::ok;
}
