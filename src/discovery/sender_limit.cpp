// The answer budget per sender and over all (see sender_limit.h).
#include "sender_limit.h"

#include <cstring>

namespace {

// A 64-bit finaliser: every bit of the result depends on every bit of x.
std::uint64_t mixed(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9u;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebu;
    return x ^ (x >> 31);
}

// The address's hash under the key, from which each of its slots takes its own bits.
std::uint64_t keyed_hash(std::uint64_t key, const std::uint8_t *address, std::size_t length) {
    std::uint64_t hash = mixed(key ^ length);
    for (std::size_t at = 0; at < length; at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, address + at, length - at < 8 ? length - at : 8);
        hash = mixed(hash ^ word ^ key);
    }
    return hash;
}

constexpr unsigned kSlotBits = [] {
    unsigned bits = 0;
    while ((std::size_t{1} << bits) < kHeardSlots)
        ++bits;
    return bits;
}();

} // namespace

void sender_limit::refill(unsigned &tokens, std::uint64_t &refilled_ms, std::uint64_t now_ms,
                          unsigned burst, std::uint64_t every_ms) {
    if (now_ms < refilled_ms) {
        refilled_ms = now_ms; // a clock that went back earns nothing
        return;
    }
    std::uint64_t earned = (now_ms - refilled_ms) / every_ms;
    if (earned == 0)
        return;
    tokens = earned >= burst - tokens ? burst : tokens + static_cast<unsigned>(earned);
    // The part of a period not yet earned stays for the next call.
    refilled_ms = tokens == burst ? now_ms : refilled_ms + earned * every_ms;
}

sender_limit::bucket *sender_limit::find_or_take(const std::uint8_t *address, std::size_t length,
                                                 std::uint64_t now_ms) {
    bucket *free = nullptr;
    for (bucket &entry : senders_) {
        if (entry.length == length && std::memcmp(entry.address, address, length) == 0)
            return &entry;
        if (free != nullptr)
            continue;
        if (entry.length == 0) {
            free = &entry;
            continue;
        }
        refill(entry.tokens, entry.refilled_ms, now_ms, kSenderBurst, kSenderRefillMs);
        if (entry.tokens == kSenderBurst)
            free = &entry;
    }
    if (free != nullptr) {
        std::memcpy(free->address, address, length);
        free->length = length;
        free->tokens = kSenderBurst;
        free->refilled_ms = now_ms;
    }
    return free;
}

bool sender_limit::hear(const std::uint8_t *address, std::size_t length, std::uint64_t now_ms) {
    std::uint64_t hash = keyed_hash(key_, address, length);
    std::uint32_t least = UINT32_MAX;
    for (std::size_t i = 0; i < kHeardHashes; ++i) {
        heard_slot &slot = heard_[(hash >> (i * kSlotBits)) & (kHeardSlots - 1)];
        if (now_ms < slot.decayed_ms) {
            slot.decayed_ms = now_ms; // a clock that went back forgets nothing
        } else {
            std::uint64_t halvings = (now_ms - slot.decayed_ms) / kHeardHalfLifeMs;
            slot.count = halvings >= 32 ? 0 : slot.count >> halvings;
            slot.decayed_ms += halvings * kHeardHalfLifeMs;
        }
        if (slot.count < least)
            least = slot.count;
        if (slot.count < UINT32_MAX)
            ++slot.count;
    }
    return least < kQuietProbes;
}

bool sender_limit::allow(const std::uint8_t *address, std::size_t length, std::uint64_t now_ms) {
    if (length == 0 || length > kSenderAddressBytes)
        return false;
    if (!started_) {
        quiet_refilled_ms_ = busy_refilled_ms_ = now_ms;
        for (heard_slot &slot : heard_)
            slot.decayed_ms = now_ms;
        started_ = true;
    }
    bool quiet = hear(address, length, now_ms);
    refill(quiet_tokens_, quiet_refilled_ms_, now_ms, kQuietBurst, kQuietRefillMs);
    refill(busy_tokens_, busy_refilled_ms_, now_ms, kBusyBurst, kBusyRefillMs);
    bucket *entry = find_or_take(address, length, now_ms);
    if (entry == nullptr)
        return false;
    refill(entry->tokens, entry->refilled_ms, now_ms, kSenderBurst, kSenderRefillMs);
    unsigned &shared = quiet && quiet_tokens_ > 0 ? quiet_tokens_ : busy_tokens_;
    if (entry->tokens == 0 || shared == 0)
        return false;
    --entry->tokens;
    --shared;
    return true;
}
