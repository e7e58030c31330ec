// What makes guessing a password of onvif.cgi slow. Every refused login is answered only
// kRefusalDelayMs after the request began, as lighttpd answers a wrong Basic login; and failures
// are counted against three budgets, each a debt of time given back as it passes:
//
// - the client's address (REMOTE_ADDR whole; an address that does not parse, or carries a zone
//   such as fe80::1%eth0, by its own text): kFreeFailures refusals, one given back per
//   kFailureSpacingMs;
// - its IPv6 /64, larger and paid back faster (kPrefixFreeFailures, kPrefixSpacingMs), charged
//   only for the address's failures within its own budget: one address alone cannot exhaust it
//   (its own budget holds it to a failure a second, and the /64 is paid back four a second), so
//   other hosts of the /64 are not slowed by one guesser;
// - all addresses together (kAllFreeFailures, kAllSpacingMs), charged as the /64 is, which
//   bounds a guesser with many addresses. It slows only the logins of addresses (or /64s) the
//   table has seen fail within kForgetAfterMs: a quiet address is checked at once, unless the
//   table is so full of recent failures that it can tell no address quiet.
//
// A login over any of its budgets is checked in turn, one per that budget's spacing, whatever
// their number at once and whether right or wrong; one whose turn is more than kLongestWaitMs off
// is answered at once with a receiver fault, unchecked. A right login from an address with any
// debt is answered no sooner than a wrong one would be, so that giving up early tells nothing.
//
// The failure table (kFailureTableName in the program's folder) holds kFailureSlots records. A
// newcomer takes a free slot or one whose debt was paid kForgetAfterMs ago; it never evicts a
// live debt (then it is not recorded, and the table counts as full: no address is quiet). Times
// are the system's monotonic clock, which a step of the wall clock does not move.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr long kRefusalDelayMs = 1000;
inline constexpr long kFreeFailures = 10;
inline constexpr long kFailureSpacingMs = 1000;
inline constexpr long kPrefixFreeFailures = 40;
inline constexpr long kPrefixSpacingMs = 250;
inline constexpr long kAllFreeFailures = 100;
inline constexpr long kAllSpacingMs = 100;
inline constexpr long kLongestWaitMs = 5000;
inline constexpr long kForgetAfterMs = 60000;
inline constexpr std::size_t kFailureSlots = 512;
inline constexpr char kFailureTableName[] = "failures";

// A budget's key: its kind and 16 bytes.
struct budget_key {
    std::uint32_t kind; // 0: none
    std::uint8_t bytes[16];
};

// One login's passage: made when the request arrives, before anything is checked.
class login_turn {
  public:
    login_turn();
    // Waits for the login's turn when it is over a budget; false (nothing checked, nothing
    // waited) when that turn is too far off, with the seconds until it in retry_seconds.
    bool wait(long &retry_seconds);
    // A refused login: counted against its budgets (unless its turn was already paid for), then
    // waits until kRefusalDelayMs after the request began.
    void refused();
    // An accepted login: waits as a refused one would where its address has any debt.
    void accepted();
    // Whether the login is slowed at all: it waited its turn, or is answered no sooner than a
    // refusal because its address has a debt.
    bool held() const { return held_; }

  private:
    budget_key address_{};
    budget_key prefix_{};
    std::int64_t began_ms_;
    bool paid_ = false;
    bool held_ = false;
};
