// How many answers the responder may send, so that it can never be turned on a victim: a spoofed
// Probe makes the answer go to whoever the sender claims to be.
//
// Each sender (its address alone: a victim has many ports) has a bucket of kSenderBurst answers
// that refills by one every kSenderRefillMs; a table of kMaxSenders buckets holds the senders
// heard lately. A sender new to a full table takes the place of one whose bucket has refilled
// (it is as if never heard), else it gets no answer: so a flood of Probes from made-up addresses
// can neither grow the table nor reset a victim's bucket. Over all senders one more bucket of
// kAllBurst answers refills by one every kAllRefillMs, which bounds what leaves the camera
// whatever the table holds.
//
// A victim so gets at most kSenderBurst answers at once and one a kSenderRefillMs after, from
// however many spoofed Probes. Time is the caller's, in milliseconds of a monotonic clock.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kMaxSenders = 32;
inline constexpr unsigned kSenderBurst = 4;
inline constexpr std::uint64_t kSenderRefillMs = 1000;
inline constexpr unsigned kAllBurst = 32;
inline constexpr std::uint64_t kAllRefillMs = 100;
inline constexpr std::size_t kSenderAddressBytes = 16;

class sender_limit {
  public:
    // True when an answer may go to this sender now (and it is counted); address is the
    // sender's in network order, 4 or 16 bytes.
    bool allow(const std::uint8_t *address, std::size_t length, std::uint64_t now_ms);

  private:
    struct bucket {
        std::uint8_t address[kSenderAddressBytes];
        std::size_t length = 0; // 0: unused
        unsigned tokens = 0;
        std::uint64_t refilled_ms = 0;
    };
    // Adds what the time since the last refill earned, up to burst.
    static void refill(unsigned &tokens, std::uint64_t &refilled_ms, std::uint64_t now_ms,
                       unsigned burst, std::uint64_t every_ms);
    bucket *find_or_take(const std::uint8_t *address, std::size_t length, std::uint64_t now_ms);

    bucket senders_[kMaxSenders];
    unsigned all_tokens_ = kAllBurst;
    std::uint64_t all_refilled_ms_ = 0;
    bool started_ = false;
};
