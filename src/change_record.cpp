// The record of the last settings changes (see change_record.h).
#include "change_record.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptor.h"
#include "trusted_users.h"

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
constexpr char kMagic[8] = {'s', 'e', 't', 'c', 'h', 'g', '0', '1'};
constexpr char kCutMark[] = "...";

struct change_header {
    char magic[8];
    std::uint32_t entries;
    std::uint32_t entry_bytes;
};

struct change_file {
    change_header header;
    settings_change entries[kChangeEntries];
};
constexpr off_t kFileBytes = sizeof(change_file);

change_header expected_header() {
    change_header header{};
    std::memcpy(header.magic, kMagic, sizeof kMagic);
    header.entries = kChangeEntries;
    header.entry_bytes = sizeof(settings_change);
    return header;
}

// A mix of every word before the check, so that a torn or foreign entry is told from one written
// whole.
std::uint32_t check_of(const settings_change &entry) {
    static_assert(offsetof(settings_change, check) % sizeof(std::uint64_t) == 0);
    constexpr std::size_t kWords = offsetof(settings_change, check) / sizeof(std::uint64_t);
    std::uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (std::size_t i = 0; i < kWords; ++i) {
        std::uint64_t word;
        std::memcpy(&word, reinterpret_cast<const unsigned char *>(&entry) + i * sizeof word,
                    sizeof word);
        h = (h ^ word) * 0xff51afd7ed558ccdULL;
        h ^= h >> 32;
    }
    return static_cast<std::uint32_t>(h) | 1U;
}

bool holds(const settings_change &entry, std::size_t slot) {
    return entry.sequence != 0 && entry.sequence % kChangeEntries == slot &&
           entry.check == check_of(entry) && entry.program[kChangeProgramBytes - 1] == '\0' &&
           entry.user[kChangeUserBytes - 1] == '\0' &&
           entry.settings[kChangeSettingsBytes - 1] == '\0';
}

bool owned_alone(int fd, bool folder) {
    struct statx facts {};
    return describe_descriptor(fd, &facts) &&
           (folder ? S_ISDIR(facts.stx_mode) : S_ISREG(facts.stx_mode)) &&
           is_program_user(facts.stx_uid) && (facts.stx_mode & kOthersWrite) == 0;
}

// The change file, opened and checked; -1 when it cannot be had or is not to be believed.
int open_change_file(const char *folder_path, bool create) {
    if (create && mkdir(folder_path, kFolderMode) == 0)
        chmod(folder_path, kFolderMode);
    descriptor folder(open(folder_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid() || !owned_alone(folder.get(), true))
        return -1;
    int flags = (create ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = openat(folder.get(), kChangeFileName, flags, kFileMode);
    if (fd >= 0 && !owned_alone(fd, false)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool lock(int fd, int how) {
    while (flock(fd, how) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

// The file read whole; false when it is not a change file of this layout.
bool read_file(int fd, change_file &file) {
    change_header expected = expected_header();
    return pread(fd, &file, sizeof file, 0) == static_cast<ssize_t>(sizeof file) &&
           std::memcmp(&file.header, &expected, sizeof expected) == 0;
}

// text copied into field, cut to it with the cut mark where it does not fit.
template <std::size_t N> void put_text(char (&field)[N], const char *text) {
    if (text == nullptr)
        return;
    std::size_t length = std::strlen(text);
    if (length < N) {
        std::memcpy(field, text, length);
        return;
    }
    std::memcpy(field, text, N - sizeof kCutMark);
    std::memcpy(field + N - sizeof kCutMark, kCutMark, sizeof kCutMark);
}

void put_settings(settings_change &entry, const parameter_row *table) {
    std::size_t length = 0;
    for (std::size_t row = 0; table[row].name != nullptr; ++row) {
        if (table[row].unchanged != 0)
            continue;
        std::size_t name = std::strlen(table[row].name);
        std::size_t needed = (length == 0 ? 0 : 1) + name;
        if (length + needed >= kChangeSettingsBytes - sizeof kCutMark) {
            std::memcpy(entry.settings + length, kCutMark, sizeof kCutMark);
            return;
        }
        if (length != 0)
            entry.settings[length++] = ',';
        std::memcpy(entry.settings + length, table[row].name, name);
        length += name;
    }
}

} // namespace

bool record_change(const char *folder, const requester &by, const parameter_row *table,
                   std::time_t now) {
    descriptor file(open_change_file(folder, true));
    if (!file.valid() || !lock(file.get(), LOCK_EX))
        return false;
    change_file found;
    bool whole = read_file(file.get(), found);
    // The newest entry that holds: its check is computed for it alone where it does.
    std::uint64_t newest = 0;
    bool rejected[kChangeEntries] = {};
    for (bool looking = whole; looking;) {
        std::size_t best = kChangeEntries;
        for (std::size_t slot = 0; slot < kChangeEntries; ++slot) {
            if (!rejected[slot] && found.entries[slot].sequence % kChangeEntries == slot &&
                found.entries[slot].sequence != 0 &&
                (best == kChangeEntries ||
                 found.entries[slot].sequence > found.entries[best].sequence))
                best = slot;
        }
        looking = best != kChangeEntries;
        if (looking && holds(found.entries[best], best)) {
            newest = found.entries[best].sequence;
            looking = false;
        } else if (looking) {
            rejected[best] = true;
        }
    }
    settings_change entry{};
    entry.sequence = newest + 1;
    entry.time = static_cast<std::int64_t>(now);
    put_text(entry.program, by.program);
    put_text(entry.user, by.user);
    put_settings(entry, table);
    entry.check = check_of(entry);
    std::size_t slot = entry.sequence % kChangeEntries;
    if (whole) {
        off_t at = static_cast<off_t>(offsetof(change_file, entries) + slot * sizeof entry);
        return pwrite(file.get(), &entry, sizeof entry, at) == static_cast<ssize_t>(sizeof entry);
    }
    // A new file, or one of another layout: written whole, with this change its only entry.
    change_file fresh{};
    fresh.header = expected_header();
    fresh.entries[slot] = entry;
    return ftruncate(file.get(), kFileBytes) == 0 &&
           pwrite(file.get(), &fresh, sizeof fresh, 0) == static_cast<ssize_t>(sizeof fresh);
}

std::size_t read_changes(const char *folder, std::uint64_t after, settings_change *out,
                         std::size_t max, std::uint64_t *latest) {
    *latest = 0;
    descriptor file(open_change_file(folder, false));
    change_file found{};
    if (!file.valid() || !lock(file.get(), LOCK_SH) || !read_file(file.get(), found))
        return 0;
    for (std::size_t slot = 0; slot < kChangeEntries; ++slot) {
        if (holds(found.entries[slot], slot) && found.entries[slot].sequence > *latest)
            *latest = found.entries[slot].sequence;
    }
    // Oldest first: the sequences after `after`, of those the ring still holds.
    std::uint64_t first = after + 1;
    if (*latest >= kChangeEntries && first <= *latest - kChangeEntries)
        first = *latest - kChangeEntries + 1;
    std::size_t count = 0;
    for (std::uint64_t sequence = first; sequence <= *latest && count < max; ++sequence) {
        const settings_change &entry = found.entries[sequence % kChangeEntries];
        if (holds(entry, sequence % kChangeEntries) && entry.sequence == sequence)
            out[count++] = entry;
    }
    return count;
}
