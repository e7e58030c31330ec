// The nonce store (see nonce_store.h).
#include "nonce_store.h"

#include <cerrno>
#include <cstring>

#include <sys/random.h>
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

// SipHash-2-4, the keyed hash made for tables that outsiders fill, fed in pieces.
class siphash {
  public:
    explicit siphash(const std::uint8_t (&key)[kStoreKeyBytes]) {
        std::uint64_t k0 = little_endian(key);
        std::uint64_t k1 = little_endian(key + 8);
        v_[0] = k0 ^ 0x736f6d6570736575ULL;
        v_[1] = k1 ^ 0x646f72616e646f6dULL;
        v_[2] = k0 ^ 0x6c7967656e657261ULL;
        v_[3] = k1 ^ 0x7465646279746573ULL;
    }
    void add(const std::uint8_t *bytes, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i) {
            block_ |= std::uint64_t{bytes[i]} << (8 * (total_ % 8));
            if (++total_ % 8 == 0) {
                compress(block_);
                block_ = 0;
            }
        }
    }
    std::uint64_t finish() {
        compress(block_ | (std::uint64_t{total_ & 0xff} << 56));
        v_[2] ^= 0xff;
        for (int i = 0; i < 4; ++i)
            round();
        return v_[0] ^ v_[1] ^ v_[2] ^ v_[3];
    }

  private:
    static std::uint64_t little_endian(const std::uint8_t *bytes) {
        std::uint64_t word = 0;
        for (int i = 7; i >= 0; --i)
            word = word << 8 | bytes[i];
        return word;
    }
    static std::uint64_t rotated(std::uint64_t word, int bits) {
        return (word << bits) | (word >> (64 - bits));
    }
    void round() {
        v_[0] += v_[1], v_[1] = rotated(v_[1], 13), v_[1] ^= v_[0], v_[0] = rotated(v_[0], 32);
        v_[2] += v_[3], v_[3] = rotated(v_[3], 16), v_[3] ^= v_[2];
        v_[0] += v_[3], v_[3] = rotated(v_[3], 21), v_[3] ^= v_[0];
        v_[2] += v_[1], v_[1] = rotated(v_[1], 17), v_[1] ^= v_[2], v_[2] = rotated(v_[2], 32);
    }
    void compress(std::uint64_t message) {
        v_[3] ^= message;
        round();
        round();
        v_[0] ^= message;
    }
    std::uint64_t v_[4];
    std::uint64_t block_ = 0;
    std::uint64_t total_ = 0;
};

bool bucket_holds(const nonce_record (&bucket)[kBucketRecords]) {
    for (const nonce_record &record : bucket) {
        if (!is_free(record) && record.check != check_of(record.created, record.tag))
            return false;
    }
    return true;
}

bool out_of_room() {
    return errno == ENOSPC || errno == EDQUOT;
}

} // namespace

std::uint64_t keyed_hash(const std::uint8_t (&key)[kStoreKeyBytes], const std::uint8_t *bytes,
                         std::size_t length) {
    siphash hash(key);
    hash.add(bytes, length);
    return hash.finish();
}

std::uint64_t nonce_place(const std::uint8_t (&key)[kStoreKeyBytes], const login_token &token) {
    std::uint8_t length[8];
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(token.length) >> (8 * i));
    siphash hash(key);
    hash.add(length, sizeof length);
    hash.add(token.value, token.length);
    hash.add(reinterpret_cast<const std::uint8_t *>(token.created_text.data()),
             token.created_text.size());
    return hash.finish();
}

nonce_take take_nonce(const login_token &token, std::time_t now) {
    store_header header = expected_header();
    descriptor store(open_program_table(kNonceStoreName, &header, sizeof header, kStoreBytes));
    if (!store.valid())
        return out_of_room() ? nonce_take::no_room : nonce_take::unavailable;
    std::uint8_t key[kStoreKeyBytes];
    if (!store_key(store.get(), key))
        return nonce_take::unavailable;

    std::uint64_t place = nonce_place(key, token);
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
        place = nonce_place(key, token);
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
