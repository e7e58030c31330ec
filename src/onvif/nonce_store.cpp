// The nonce store (see nonce_store.h).
#include "nonce_store.h"

#include <cstring>

#include <unistd.h>

#include "program_folder.h"

namespace {

// created 0 with a zero tag and check: a free slot.
struct nonce_record {
    std::int64_t created;
    std::uint32_t tag;
    std::uint32_t check;
};
static_assert(sizeof(nonce_record) == 16);

struct store_header {
    char magic[8];
    std::uint32_t buckets;
    std::uint32_t bucket_records;
};
static_assert(sizeof(store_header) == sizeof(nonce_record));

constexpr char kMagic[8] = {'o', 'n', 'v', 'n', 'o', 'n', 'c', '1'};
constexpr std::size_t kBucketBytes = kBucketRecords * sizeof(nonce_record);
constexpr off_t kStoreBytes =
    static_cast<off_t>(sizeof(store_header) + kNonceBuckets * kBucketBytes);

// A record's check: a scrambled copy of its fields, so that bytes not written as a record
// (another layout, a torn or stray write) are seen as such.
std::uint32_t check_of(std::int64_t created, std::uint32_t tag) {
    std::uint64_t mixed = static_cast<std::uint64_t>(created) ^ (std::uint64_t{tag} << 29);
    mixed ^= 0x9e3779b97f4a7c15ULL;
    mixed *= 0xbf58476d1ce4e5b9ULL;
    mixed ^= mixed >> 31;
    return static_cast<std::uint32_t>(mixed ^ (mixed >> 32)) | 1U;
}

bool is_free(const nonce_record &record) {
    return record.created == 0 && record.tag == 0 && record.check == 0;
}

bool is_live(const nonce_record &record, std::time_t now) {
    return !is_free(record) &&
           static_cast<std::int64_t>(now) - record.created <= kTimestampWindowSeconds;
}

store_header expected_header() {
    store_header header{};
    std::memcpy(header.magic, kMagic, sizeof kMagic);
    header.buckets = kNonceBuckets;
    header.bucket_records = kBucketRecords;
    return header;
}

std::uint64_t mixed(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 33);
}

// The value's bucket and tag, from a mix of its bytes and Created. A value reaches the store only
// once its login's password has passed, and clients choose random ones: the mix has to spread
// them, not to withstand one who picks them, who could aim at one bucket whatever the hash. A
// cryptographic hash cost a tenth of the login.
std::uint64_t place_of(const std::uint8_t *value, std::size_t length, std::time_t created) {
    std::uint64_t h = mixed(static_cast<std::uint64_t>(created) ^ (length * 0x9e3779b97f4a7c15ULL));
    for (std::size_t i = 0; i < length; ++i)
        h = (h ^ value[i]) * 0x100000001b3ULL;
    return mixed(h);
}

bool bucket_holds(const nonce_record (&bucket)[kBucketRecords]) {
    for (const nonce_record &record : bucket) {
        if (!is_free(record) && record.check != check_of(record.created, record.tag))
            return false;
    }
    return true;
}

} // namespace

nonce_take take_nonce(const std::uint8_t *value, std::size_t length, std::time_t created,
                      std::time_t now) {
    store_header header = expected_header();
    descriptor store(open_program_table(kNonceStoreName, &header, sizeof header, kStoreBytes));
    if (!store.valid())
        return nonce_take::unavailable;

    std::uint64_t place = place_of(value, length, created);
    auto tag = static_cast<std::uint32_t>(place);
    auto where = static_cast<std::uint32_t>(place >> 32);
    std::size_t bucket_at = where % kNonceBuckets;
    off_t at = static_cast<off_t>(sizeof(store_header) + bucket_at * kBucketBytes);

    nonce_record bucket[kBucketRecords];
    if (pread(store.get(), bucket, sizeof bucket, at) != static_cast<ssize_t>(sizeof bucket))
        return nonce_take::unavailable;
    if (!bucket_holds(bucket)) {
        if (!rebuild_table(store.get(), &header, sizeof header, kStoreBytes))
            return nonce_take::unavailable;
        std::memset(bucket, 0, sizeof bucket);
    }
    std::size_t free_slot = kBucketRecords;
    for (std::size_t i = 0; i < kBucketRecords; ++i) {
        bool live = is_live(bucket[i], now);
        if (live && bucket[i].created == created && bucket[i].tag == tag)
            return nonce_take::replayed;
        if (!live && free_slot == kBucketRecords)
            free_slot = i;
    }
    if (free_slot == kBucketRecords)
        return nonce_take::full;
    nonce_record record{created, tag, check_of(created, tag)};
    at += static_cast<off_t>(free_slot * sizeof record);
    if (pwrite(store.get(), &record, sizeof record, at) != static_cast<ssize_t>(sizeof record))
        return nonce_take::unavailable;
    return nonce_take::fresh;
}
