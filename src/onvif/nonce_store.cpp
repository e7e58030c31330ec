// The nonce store (see nonce_store.h).
#include "nonce_store.h"

#include <cerrno>
#include <cstring>

#include <sys/random.h>
#include <unistd.h>

#include <nettle/hmac.h>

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

constexpr char kMagic[8] = {'o', 'n', 'v', 'n', 'o', 'n', 'c', '2'};
constexpr std::size_t kBucketBytes = kBucketRecords * sizeof(nonce_record);
// The key follows the header; the buckets follow the key.
constexpr off_t kKeyAt = sizeof(store_header);
constexpr off_t kBucketsAt = kKeyAt + kStoreKeyBytes;
constexpr off_t kStoreBytes = static_cast<off_t>(kBucketsAt + kNonceBuckets * kBucketBytes);
static_assert(kStoreKeyBytes % sizeof(nonce_record) == 0, "records stay aligned");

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

// The store's key, made when the store has none (all zeros: just made or made anew). Called
// under the store's lock, so that one process makes it.
bool store_key(int fd, std::uint8_t (&key)[kStoreKeyBytes]) {
    if (pread(fd, key, sizeof key, kKeyAt) != static_cast<ssize_t>(sizeof key))
        return false;
    std::uint8_t any = 0;
    for (std::uint8_t byte : key)
        any |= byte;
    if (any != 0)
        return true;
    return getrandom(key, sizeof key, 0) == static_cast<ssize_t>(sizeof key) &&
           pwrite(fd, key, sizeof key, kKeyAt) == static_cast<ssize_t>(sizeof key);
}

// The login's bucket and tag: a keyed hash (HMAC-SHA-256 under the store's key) of its value
// and Created text, the value's length first so that no split of the bytes between them is
// another's. Without the key nobody can choose values that share a bucket.
std::uint64_t place_of(const std::uint8_t (&key)[kStoreKeyBytes], const login_token &token) {
    std::uint8_t length[8];
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(token.length) >> (8 * i));
    hmac_sha256_ctx context;
    hmac_sha256_set_key(&context, sizeof key, key);
    hmac_sha256_update(&context, sizeof length, length);
    hmac_sha256_update(&context, token.length, token.value);
    hmac_sha256_update(&context, token.created_text.size(),
                       reinterpret_cast<const std::uint8_t *>(token.created_text.data()));
    std::uint8_t digest[8];
    hmac_sha256_digest(&context, sizeof digest, digest);
    std::uint64_t place = 0;
    for (std::uint8_t byte : digest)
        place = place << 8 | byte;
    return place;
}

bool bucket_holds(const nonce_record (&bucket)[kBucketRecords]) {
    for (const nonce_record &record : bucket) {
        if (!is_free(record) && record.check != check_of(record.created, record.tag))
            return false;
    }
    return true;
}

} // namespace

namespace {

bool out_of_room() {
    return errno == ENOSPC || errno == EDQUOT;
}

} // namespace

nonce_take take_nonce(const login_token &token, std::time_t now) {
    store_header header = expected_header();
    descriptor store(open_program_table(kNonceStoreName, &header, sizeof header, kStoreBytes));
    if (!store.valid())
        return out_of_room() ? nonce_take::no_room : nonce_take::unavailable;
    std::uint8_t key[kStoreKeyBytes];
    if (!store_key(store.get(), key))
        return nonce_take::unavailable;

    std::uint64_t place = place_of(key, token);
    off_t at = 0;
    nonce_record bucket[kBucketRecords];
    auto read_bucket = [&] {
        std::size_t bucket_at = static_cast<std::uint32_t>(place >> 32) % kNonceBuckets;
        at = static_cast<off_t>(kBucketsAt + bucket_at * kBucketBytes);
        return pread(store.get(), bucket, sizeof bucket, at) == static_cast<ssize_t>(sizeof bucket);
    };
    if (!read_bucket())
        return nonce_take::unavailable;
    if (!bucket_holds(bucket)) {
        // Made anew, with a key of its own: the login's place moves with it.
        if (!rebuild_table(store.get(), &header, sizeof header, kStoreBytes))
            return out_of_room() ? nonce_take::no_room : nonce_take::unavailable;
        if (!store_key(store.get(), key))
            return nonce_take::unavailable;
        place = place_of(key, token);
        if (!read_bucket())
            return nonce_take::unavailable;
    }
    auto tag = static_cast<std::uint32_t>(place);
    std::time_t created = token.created;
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
