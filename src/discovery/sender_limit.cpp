// The answer budget per sender and over all (see sender_limit.h).
#include "sender_limit.h"

#include <cstring>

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

bool sender_limit::allow(const std::uint8_t *address, std::size_t length, std::uint64_t now_ms) {
    if (length == 0 || length > kSenderAddressBytes)
        return false;
    if (!started_) {
        all_refilled_ms_ = now_ms;
        started_ = true;
    }
    refill(all_tokens_, all_refilled_ms_, now_ms, kAllBurst, kAllRefillMs);
    bucket *entry = find_or_take(address, length, now_ms);
    if (entry == nullptr)
        return false;
    refill(entry->tokens, entry->refilled_ms, now_ms, kSenderBurst, kSenderRefillMs);
    if (entry->tokens == 0 || all_tokens_ == 0)
        return false;
    --entry->tokens;
    --all_tokens_;
    return true;
}
