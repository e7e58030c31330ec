// Answers held back before they are sent. A Probe or Resolve that came to the multicast group
// reached every camera of the LAN at once; each waits a random time of up to kAppMaxDelayMs
// (WS-Discovery's APP_MAX_DELAY) before it answers, so that the answers of a whole site spread
// out instead of overflowing the asker's receive buffer. Answers leave in the order they were
// made: one is never due before an answer held before it, so that answers still come in the
// order of the requests. A bounded table of kMaxHeldAnswers answers (more than the responder's
// limits let it make within kAppMaxDelayMs) of at most kHeldAnswerBytes; an answer that finds it
// full, or is longer, is sent at once. Time is the caller's, in milliseconds of a monotonic
// clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <sys/socket.h>

inline constexpr std::uint64_t kAppMaxDelayMs = 500;
inline constexpr std::size_t kMaxHeldAnswers = 40;
inline constexpr std::size_t kHeldAnswerBytes = 2048;

// A random delay in [0, kAppMaxDelayMs].
std::uint64_t random_answer_delay_ms();

class held_answers {
  public:
    // Keeps the answer until due_ms, or until the last answer held is due when that is later;
    // false when it cannot be kept (then send it at once).
    bool hold(int socket, std::string_view text, const sockaddr *to, socklen_t to_length,
              std::uint64_t due_ms);
    // Sends every answer due by now_ms. Returns the milliseconds until the next one is due, or
    // -1 when none is held.
    long send_due(std::uint64_t now_ms);
    // Drops every answer held (their sockets are closing).
    void clear();

  private:
    struct held {
        int socket = -1; // -1: unused
        std::uint64_t due_ms = 0;
        std::uint64_t order = 0; // the how-manieth answer held
        sockaddr_storage to{};
        socklen_t to_length = 0;
        std::size_t length = 0;
        char text[kHeldAnswerBytes];
    };
    held items_[kMaxHeldAnswers];
    std::uint64_t last_due_ms_ = 0;
    std::uint64_t held_count_ = 0;
};
