// The store of the once-only values (nonces) that both logins have taken, shared by every process
// of the program (one process serves one request).
//
// What it must hold: every value taken whose Created time could still pass the window, that is
// each (value, Created) with now - Created <= kTimestampWindowSeconds; a Created ahead of the
// camera's clock (a client's clock ahead, or the camera's stepped back) is live too. A value is
// accepted from Created - window to Created + window, so a record lives at most 2 * window after
// its take, and the camera takes at most kMaxLoginsPerSecond: kLiveNonces records at once. The
// records are kept in buckets by a hash of value and Created, each bucket one read and at most
// half full at that rate, so that one overflows only when the camera truly cannot keep up.
//
// The file (kNonceStoreName in the program's folder) has a fixed size. A take locks it (flock),
// reads the value's bucket, and writes the value's record into a slot whose record has expired,
// then lets go: the lock is held for that and nothing else. A store of the wrong size or header,
// or with a record that fails its check, is rebuilt empty, not trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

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

enum class nonce_take {
    fresh,      // taken now
    replayed,   // taken before, and still live
    full,       // its bucket holds live records only: the camera cannot keep up
    unavailable // the store cannot be used (the folder or the file is not the program's)
};

// Takes the value with its Created time (the Digest nonce's own time for HTTP Digest) at now.
nonce_take take_nonce(const std::uint8_t *value, std::size_t length, std::time_t created,
                      std::time_t now);
