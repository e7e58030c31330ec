// The failure budget of each address at its fixed path in the private /tmp of
// tests/unit/run-sandboxed: an IPv6 client is its /64, an IPv4 one its address, and one address
// over its budget slows no other.
#include "login_throttle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "program_folder.h"
#include "sandbox_support.h"

namespace {

class SandboxedLoginThrottle : public unit::Sandboxed {
  protected:
    void SetUp() override {
        unit::Sandboxed::SetUp();
        std::filesystem::remove_all(kProgramFolder);
    }
    void TearDown() override { unsetenv("REMOTE_ADDR"); }
};

// Whether a login from the address would be checked now (false: told to come back).
bool checked_now(const char *address) {
    setenv("REMOTE_ADDR", address, 1);
    login_turn turn;
    long retry_seconds = 0;
    return turn.wait(retry_seconds);
}

TEST_F(SandboxedLoginThrottle, AnAddressOverItsBudgetSlowsNoOther) {
    // Refusals begun at once, so that they all end within the one delay: more than the budget
    // and the longest wait hold.
    setenv("REMOTE_ADDR", "2001:db8::1", 1);
    std::vector<std::unique_ptr<login_turn>> turns;
    for (long i = 0; i < kFreeFailures + kLongestWaitMs / kFailureSpacingMs + 5; ++i)
        turns.push_back(std::make_unique<login_turn>());
    for (auto &turn : turns)
        turn->refused();
    struct row {
        const char *address;
        bool checked;
    };
    const row rows[] = {
        {"2001:db8::1", false},    {"2001:db8::ffff:2", false}, // the same /64
        {"2001:db8:0:1::1", true},                              // the next /64
        {"192.0.2.1", true},       {"::ffff:192.0.2.1", true},  // the same IPv4 client
    };
    for (const row &r : rows)
        EXPECT_EQ(checked_now(r.address), r.checked) << r.address;
}

TEST_F(SandboxedLoginThrottle, AFewMistakesAreNotSlowed) {
    setenv("REMOTE_ADDR", "192.0.2.9", 1);
    std::vector<std::unique_ptr<login_turn>> turns;
    for (long i = 0; i < kFreeFailures; ++i)
        turns.push_back(std::make_unique<login_turn>());
    for (auto &turn : turns)
        turn->refused();
    EXPECT_TRUE(checked_now("192.0.2.9"));
}

} // namespace
