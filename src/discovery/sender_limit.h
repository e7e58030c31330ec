// How many answers the responder may send, so that it can never be turned on a victim: a spoofed
// Probe makes the answer go to whoever the sender claims to be.
//
// Each sender (its address alone: a victim has many ports) has a bucket of kSenderBurst answers
// that refills by one every kSenderRefillMs; a table of kMaxSenders buckets holds the senders
// answered lately. A sender new to a full table takes the place of one whose bucket has refilled
// (it is as if never heard), else it gets no answer: so a flood of Probes from made-up addresses
// can neither grow the table nor reset a victim's bucket. Over all senders the answers are
// bounded by kAllBurst at once and one every kAllRefillMs, whatever the table holds.
//
// That bound over all is shared out so that a flood cannot starve an honest client: a sketch of
// how often each address was heard (kHeardSlots decaying counts, halved every kHeardHalfLifeMs,
// each address counted in kHeardHashes slots chosen by a keyed hash, its count the least of
// them) tells a quiet sender, heard fewer than kQuietProbes times lately, from a busy one. A
// quiet sender is answered from a share of its own (kQuietBurst, one every kQuietRefillMs), and
// from the rest when that is spent; busy senders only from the rest. Forged sources that flood
// from a few dozen addresses so leave an honest prober its answers; a flood spread over so many
// addresses that each of them is quiet shares the quiet part with the honest senders. The key
// is the caller's (a random one for a real responder), so that nobody outside can aim forged
// addresses at an honest one's slots.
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

inline constexpr unsigned kQuietBurst = 8;
inline constexpr std::uint64_t kQuietRefillMs = 500;
inline constexpr std::size_t kHeardSlots = 1024; // a power of two
inline constexpr std::size_t kHeardHashes = 2;
inline constexpr std::uint64_t kHeardHalfLifeMs = 1000;
inline constexpr unsigned kQuietProbes = 4;

// The rest of the bound over all, for every sender: its burst and refill period.
inline constexpr unsigned kBusyBurst = kAllBurst - kQuietBurst;
inline constexpr std::uint64_t kBusyRefillMs =
    kAllRefillMs * kQuietRefillMs / (kQuietRefillMs - kAllRefillMs);
static_assert(kQuietBurst < kAllBurst && kQuietRefillMs > kAllRefillMs);
// The two shares together refill exactly at the rate over all.
static_assert(kAllRefillMs * kQuietRefillMs % (kQuietRefillMs - kAllRefillMs) == 0);
static_assert((kHeardSlots & (kHeardSlots - 1)) == 0 &&
              kHeardSlots <= std::uint64_t{1} << (64 / kHeardHashes - 1));

class sender_limit {
  public:
    explicit sender_limit(std::uint64_t key = 0) : key_(key) {}
    // True when an answer may go to this sender now (and it is counted); address is the
    // sender's in network order, 4 or 16 bytes. Every call counts the sender as heard.
    bool allow(const std::uint8_t *address, std::size_t length, std::uint64_t now_ms);

  private:
    struct bucket {
        std::uint8_t address[kSenderAddressBytes];
        std::size_t length = 0; // 0: unused
        unsigned tokens = 0;
        std::uint64_t refilled_ms = 0;
    };
    struct heard_slot {
        std::uint32_t count = 0;
        std::uint64_t decayed_ms = 0;
    };
    // Adds what the time since the last refill earned, up to burst.
    static void refill(unsigned &tokens, std::uint64_t &refilled_ms, std::uint64_t now_ms,
                       unsigned burst, std::uint64_t every_ms);
    bucket *find_or_take(const std::uint8_t *address, std::size_t length, std::uint64_t now_ms);
    // Counts the sender heard; true when it was quiet before this.
    bool hear(const std::uint8_t *address, std::size_t length, std::uint64_t now_ms);

    std::uint64_t key_;
    bucket senders_[kMaxSenders];
    heard_slot heard_[kHeardSlots];
    unsigned quiet_tokens_ = kQuietBurst;
    std::uint64_t quiet_refilled_ms_ = 0;
    unsigned busy_tokens_ = kBusyBurst;
    std::uint64_t busy_refilled_ms_ = 0;
    bool started_ = false;
};
