// What makes guessing a password of onvif.cgi slow: every refused login is answered only
// kRefusalDelayMs after the request began, as lighttpd answers a wrong Basic login; and each
// client address (REMOTE_ADDR; an IPv6 address by its /64, which one client holds whole) has a
// budget of kFreeFailures refusals, given back one per kFailureSpacingMs. An address over its
// budget has each of its logins checked in turn, one per kFailureSpacingMs, whatever their
// number at once and whether right or wrong (a quick answer to a right one would tell a guesser
// which guess was right); one whose turn is more than kLongestWaitMs off is answered at once with
// a receiver fault, unchecked. Other addresses are not slowed.
//
// The failure table (kFailureTableName in the program's folder) holds kFailureSlots addresses;
// when full, a new address takes the slot of the one with the least debt. Times are the
// system's monotonic clock, which a step of the wall clock does not move.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr long kRefusalDelayMs = 1000;
inline constexpr long kFreeFailures = 10;
inline constexpr long kFailureSpacingMs = 1000;
inline constexpr long kLongestWaitMs = 5000;
inline constexpr std::size_t kFailureSlots = 64;
inline constexpr char kFailureTableName[] = "failures";

// One login's passage: made when the request arrives, before anything is checked.
class login_turn {
  public:
    login_turn();
    // Waits for the address's turn when it is over its budget; false (nothing checked, nothing
    // waited) when that turn is too far off, with the seconds until it in retry_seconds.
    bool wait(long &retry_seconds);
    // A refused login: counted against the address (unless its turn was already paid for), then
    // waits until kRefusalDelayMs after the request began.
    void refused();

  private:
    std::uint8_t address_[16];
    std::int64_t began_ms_;
    bool paid_ = false;
};
