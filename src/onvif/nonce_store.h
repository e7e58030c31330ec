// The store of the once-only values (nonces) that both logins have taken, shared by every process
// of the program (one process serves one request).
//
// A login is its whole token: the once-only value with its whole Created text as the client sent
// it (to the fraction, with its zone), or for HTTP Digest the nonce as issued. Two logins that
// differ in either are two logins, however close their times: a client may reuse its nonce with
// a Created a millisecond later, and the digest covers both, so neither is a replay of the other.
//
// What it must hold: every login taken whose Created time could still pass the window, that is
// each with now - Created <= kTimestampWindowSeconds; a Created ahead of the
// camera's clock (a client's clock ahead, or the camera's stepped back) is live too. A value is
// accepted from Created - window to Created + window, so a record lives at most 2 * window after
// its take, and the camera takes at most kMaxLoginsPerSecond: kLiveNonces records at once. The
// records are kept in buckets by a keyed hash of value and Created text, each bucket one read and
// at most half full at that rate, so that one overflows only when the camera truly cannot keep
// up. The key is the store's own (kStoreKeyBytes random bytes made with the store, kept in it,
// made anew whenever the store is): nobody outside can aim values at one bucket.
//
// The file (kNonceStoreName in the program's folder) has a fixed size. A take locks it (flock),
// reads the value's bucket, and writes the value's record into a slot whose record has expired,
// then lets go: the lock is held for that and nothing else. A store of the wrong size or header,
// or with a record that fails its check, is rebuilt empty, not trusted. Its room is allocated
// when it is made, so that no later write of a record can find /tmp full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

inline constexpr long kTimestampWindowSeconds = 300;
// More than the camera answers: each login is a program start and a request's work. Twice a
// recorder that polls 20 times a second.
inline constexpr long kMaxLoginsPerSecond = 40;
inline constexpr long kNonceLifetimeSeconds = 2 * kTimestampWindowSeconds;
inline constexpr std::size_t kLiveNonces = kMaxLoginsPerSecond * kNonceLifetimeSeconds;
inline constexpr std::size_t kBucketRecords = 64;
// Twice the live records: a bucket then holds 32 live ones on average at the camera's top rate.
inline constexpr std::size_t kNonceBuckets = 2 * kLiveNonces / kBucketRecords;
inline constexpr char kNonceStoreName[] = "nonces";
inline constexpr std::size_t kStoreKeyBytes = 16;

enum class nonce_take {
    fresh,      // taken now
    replayed,   // taken before, and still live
    full,       // its bucket holds live records only: the camera cannot keep up
    no_room,    // the store cannot be made: /tmp is full
    unavailable // the store cannot be used (the folder or the file is not the program's)
};

// One login's once-only part: the value, the whole Created text as sent (the Digest nonce as
// issued) and the time it says (the Digest nonce's own time for HTTP Digest).
struct login_token {
    const std::uint8_t *value;
    std::size_t length;
    std::string_view created_text;
    std::time_t created;
};

// Takes the login at now.
nonce_take take_nonce(const login_token &token, std::time_t now);

// The keyed hash of the store: SipHash-2-4 of the bytes under key.
std::uint64_t keyed_hash(const std::uint8_t (&key)[kStoreKeyBytes], const std::uint8_t *bytes,
                         std::size_t length);
// The login's place under the store's key: its bucket (the high half, modulo kNonceBuckets) and
// its tag (the low half). The hash covers the value's length (8 bytes, least first), the value
// and the Created text, so that no split of the bytes between the two is another's.
std::uint64_t nonce_place(const std::uint8_t (&key)[kStoreKeyBytes], const login_token &token);
