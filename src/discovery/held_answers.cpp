// Answers held back before they are sent: see held_answers.h.
#include "held_answers.h"

#include <cstring>

#include <sys/random.h>

std::uint64_t random_answer_delay_ms() {
    std::uint32_t value = 0;
    // Without randomness the answer goes at once rather than at one fixed moment of all.
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value))
        return 0;
    return value % (kAppMaxDelayMs + 1);
}

bool held_answers::hold(int socket, std::string_view text, const sockaddr *to, socklen_t to_length,
                        std::uint64_t due_ms) {
    if (text.size() > kHeldAnswerBytes || to_length > sizeof(sockaddr_storage))
        return false;
    bool any_held = false;
    for (const held &item : items_)
        any_held = any_held || item.socket >= 0;
    if (any_held && due_ms < last_due_ms_)
        due_ms = last_due_ms_;
    for (held &item : items_) {
        if (item.socket >= 0)
            continue;
        item.socket = socket;
        item.due_ms = due_ms;
        item.order = ++held_count_;
        last_due_ms_ = due_ms;
        std::memcpy(&item.to, to, to_length);
        item.to_length = to_length;
        std::memcpy(item.text, text.data(), text.size());
        item.length = text.size();
        return true;
    }
    return false;
}

long held_answers::send_due(std::uint64_t now_ms) {
    // The earliest held first: due times never fall in the order of holding.
    for (;;) {
        held *first = nullptr;
        for (held &item : items_) {
            if (item.socket >= 0 && item.due_ms <= now_ms &&
                (first == nullptr || item.order < first->order))
                first = &item;
        }
        if (first == nullptr)
            break;
        sendto(first->socket, first->text, first->length, 0,
               reinterpret_cast<const sockaddr *>(&first->to), first->to_length);
        first->socket = -1;
    }
    long next = -1;
    for (const held &item : items_) {
        if (item.socket < 0)
            continue;
        long wait = static_cast<long>(item.due_ms - now_ms);
        if (next < 0 || wait < next)
            next = wait;
    }
    return next;
}

void held_answers::clear() {
    for (held &item : items_)
        item.socket = -1;
}
