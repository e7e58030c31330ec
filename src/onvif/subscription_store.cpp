// The pull-point subscriptions (see subscription_store.h).
#include "subscription_store.h"

#include <cstring>

#include <sys/random.h>
#include <unistd.h>

#include "descriptor.h"
#include "program_folder.h"

namespace {

struct stored_subscription {
    std::uint64_t id;
    std::int64_t terminates;
    std::uint64_t delivered;
    std::uint64_t check;
};

struct store_header {
    char magic[8];
    std::uint32_t slots;
    std::uint32_t slot_bytes;
};

struct store_file {
    store_header header;
    stored_subscription slots[kMaxSubscriptions];
};

constexpr char kMagic[8] = {'o', 'n', 'v', 's', 'u', 'b', 's', '1'};
constexpr off_t kStoreBytes = sizeof(store_file);

store_header expected_header() {
    store_header header{};
    std::memcpy(header.magic, kMagic, sizeof kMagic);
    header.slots = kMaxSubscriptions;
    header.slot_bytes = sizeof(stored_subscription);
    return header;
}

std::uint64_t check_of(const stored_subscription &slot) {
    std::uint64_t h = slot.id * 0x9e3779b97f4a7c15ULL;
    h ^= static_cast<std::uint64_t>(slot.terminates) + 0xbf58476d1ce4e5b9ULL + (h << 6) + (h >> 2);
    h ^= slot.delivered + 0x94d049bb133111ebULL + (h << 6) + (h >> 2);
    return h | 1U;
}

bool is_free(const stored_subscription &slot) {
    return slot.id == 0 && slot.terminates == 0 && slot.delivered == 0 && slot.check == 0;
}

bool is_live(const stored_subscription &slot, std::time_t now) {
    return !is_free(slot) && slot.terminates >= static_cast<std::int64_t>(now);
}

// The store opened, locked and read whole into *file; a store that fails a check is made anew
// (empty). -1 when it cannot be had.
int open_store(store_file *file) {
    store_header header = expected_header();
    int fd = open_program_table(kSubscriptionStoreName, &header, sizeof header, kStoreBytes);
    if (fd < 0)
        return -1;
    if (pread(fd, file, sizeof *file, 0) != static_cast<ssize_t>(sizeof *file)) {
        close(fd);
        return -1;
    }
    for (const stored_subscription &slot : file->slots) {
        if (!is_free(slot) && slot.check != check_of(slot)) {
            if (!rebuild_table(fd, &header, sizeof header, kStoreBytes)) {
                close(fd);
                return -1;
            }
            std::memset(file->slots, 0, sizeof file->slots);
            break;
        }
    }
    return fd;
}

bool write_slot(int fd, std::size_t at, stored_subscription slot) {
    if (!is_free(slot))
        slot.check = check_of(slot);
    off_t offset = static_cast<off_t>(offsetof(store_file, slots) + at * sizeof slot);
    return pwrite(fd, &slot, sizeof slot, offset) == static_cast<ssize_t>(sizeof slot);
}

// The slot of the live subscription of this id, kMaxSubscriptions when none.
std::size_t slot_of(const store_file &file, std::uint64_t id, std::time_t now) {
    for (std::size_t at = 0; at < kMaxSubscriptions; ++at) {
        if (id != 0 && file.slots[at].id == id && is_live(file.slots[at], now))
            return at;
    }
    return kMaxSubscriptions;
}

// What finding, renewing and ending a subscription share: the store opened and locked, the live
// slot of the id found, and use(store, slot, index) run while the lock is held.
template <typename Use>
subscription_result with_live_slot(std::uint64_t id, std::time_t now, Use use) {
    store_file file;
    descriptor store(open_store(&file));
    if (!store.valid())
        return subscription_result::unavailable;
    std::size_t at = slot_of(file, id, now);
    if (at == kMaxSubscriptions)
        return subscription_result::unknown;
    return use(store.get(), file.slots[at], at);
}

} // namespace

subscription_result create_subscription(std::time_t now, std::int64_t terminates,
                                        std::uint64_t delivered, subscription *made) {
    store_file file;
    descriptor store(open_store(&file));
    if (!store.valid())
        return subscription_result::unavailable;
    std::size_t free_at = kMaxSubscriptions;
    for (std::size_t at = 0; at < kMaxSubscriptions && free_at == kMaxSubscriptions; ++at) {
        if (!is_live(file.slots[at], now))
            free_at = at;
    }
    if (free_at == kMaxSubscriptions)
        return subscription_result::full;
    std::uint64_t id = 0;
    while (id == 0 || slot_of(file, id, now) != kMaxSubscriptions) {
        if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id))
            return subscription_result::unavailable;
    }
    stored_subscription slot{id, terminates, delivered, 0};
    if (!write_slot(store.get(), free_at, slot))
        return subscription_result::unavailable;
    *made = {id, terminates, delivered};
    return subscription_result::done;
}

subscription_result find_subscription(std::uint64_t id, std::time_t now, subscription *found) {
    return with_live_slot(id, now, [&](int, const stored_subscription &slot, std::size_t) {
        *found = {slot.id, slot.terminates, slot.delivered};
        return subscription_result::done;
    });
}

subscription_result update_subscription(const subscription &updated, std::time_t now) {
    return with_live_slot(
        updated.id, now, [&](int fd, const stored_subscription &, std::size_t at) {
            stored_subscription slot{updated.id, updated.terminates, updated.delivered, 0};
            return write_slot(fd, at, slot) ? subscription_result::done
                                            : subscription_result::unavailable;
        });
}

subscription_result remove_subscription(std::uint64_t id, std::time_t now) {
    return with_live_slot(id, now, [&](int fd, const stored_subscription &, std::size_t at) {
        return write_slot(fd, at, stored_subscription{}) ? subscription_result::done
                                                         : subscription_result::unavailable;
    });
}
