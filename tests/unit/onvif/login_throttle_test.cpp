// The failure budgets at their fixed path in the private /tmp of tests/unit/run-sandboxed: each
// address its own (a zoned or unparseable one by its text), one address over its budget slows no
// other, not even in its /64, and a flood from many addresses slows the addresses seen failing
// but not a quiet one.
#include "login_throttle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "program_folder.h"
#include "sandbox_support.h"

namespace {

class SandboxedLoginThrottle : public unit::Sandboxed {
  protected:
    void SetUp() override {
        unit::Sandboxed::SetUp();
        // Outside the sandbox the fixed paths are the machine's own: touch none of them.
        if (IsSkipped())
            return;
        std::filesystem::remove_all(kProgramFolder);
    }
    void TearDown() override { unsetenv("REMOTE_ADDR"); }
};

// Whether a login from the address would be checked and answered at once: no turn to wait, no
// debt to answer after (false also when told to come back).
bool checked_now(const char *address) {
    setenv("REMOTE_ADDR", address, 1);
    login_turn turn;
    long retry_seconds = 0;
    return turn.wait(retry_seconds) && !turn.held();
}

// Refusals from the address begun at once, so that they all end within the one delay.
void refuse_at_once(const char *address, long count) {
    setenv("REMOTE_ADDR", address, 1);
    std::vector<std::unique_ptr<login_turn>> turns;
    for (long i = 0; i < count; ++i)
        turns.push_back(std::make_unique<login_turn>());
    for (auto &turn : turns)
        turn->refused();
}

// More than an address's budget and its longest wait hold.
constexpr long kOverBudget = kFreeFailures + kLongestWaitMs / kFailureSpacingMs + 5;

TEST_F(SandboxedLoginThrottle, AnAddressOverItsBudgetSlowsNoOther) {
    struct row {
        const char *address;
        bool checked;
    };
    struct scenario {
        const char *guesser;
        std::vector<row> rows;
    };
    const scenario scenarios[] = {
        {"2001:db8::1",
         {{"2001:db8::1", false},
          {"2001:db8::ffff:2", true}, // another host of its /64
          {"2001:db8:0:1::1", true},
          {"192.0.2.1", true}}},
        {"192.0.2.1", {{"192.0.2.1", false}, {"::ffff:192.0.2.1", false}, {"192.0.2.2", true}}},
        // Link-local peers are written with their zone; each is its own.
        {"fe80::1%eth0",
         {{"fe80::1%eth0", false},
          {"fe80::2%eth0", true},
          {"fe80::1%eth1", true},
          {"fe80::1", true}}},
        // A REMOTE_ADDR that is no address is its own text, not every such address at once.
        {"unknown", {{"unknown", false}, {"", true}, {"localhost", true}, {"192.0.2.9", true}}},
    };
    for (const scenario &s : scenarios) {
        std::filesystem::remove_all(kProgramFolder);
        refuse_at_once(s.guesser, kOverBudget);
        for (const row &r : s.rows)
            EXPECT_EQ(checked_now(r.address), r.checked) << s.guesser << " then " << r.address;
    }
}

TEST_F(SandboxedLoginThrottle, OneAddressCannotExhaustItsPrefix) {
    // One address's refusals as fast as its own budget lets them through, for longer than the
    // /64's budget holds: the /64 is charged for each, yet another host of it is checked at once.
    refuse_at_once("2001:db8::1", kPrefixFreeFailures + kLongestWaitMs / kPrefixSpacingMs + 5);
    EXPECT_FALSE(checked_now("2001:db8::1"));
    EXPECT_TRUE(checked_now("2001:db8::2"));
}

TEST_F(SandboxedLoginThrottle, AFloodFromManyAddressesSlowsThemButNotAQuietOne) {
    // One refusal each from more addresses than the budget of all together and its longest wait
    // hold; none of them is over its own budget.
    const long flood = kAllFreeFailures + kLongestWaitMs / kAllSpacingMs + 5;
    std::vector<std::string> addresses;
    std::vector<std::unique_ptr<login_turn>> turns;
    for (long i = 0; i < flood; ++i) {
        addresses.push_back("198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250));
        setenv("REMOTE_ADDR", addresses.back().c_str(), 1);
        turns.push_back(std::make_unique<login_turn>());
    }
    for (auto &turn : turns)
        turn->refused();
    EXPECT_FALSE(checked_now(addresses.front().c_str())) << "an address seen failing waits";
    EXPECT_TRUE(checked_now("203.0.113.5")) << "a quiet address is checked at once";
}

TEST_F(SandboxedLoginThrottle, ANewcomerNeverEvictsALiveDebt) {
    refuse_at_once("192.0.2.1", kOverBudget);
    // More newcomers than the table has slots, one refusal each.
    std::vector<std::unique_ptr<login_turn>> turns;
    for (std::size_t i = 0; i < kFailureSlots + 8; ++i) {
        std::string address = "2001:db8:" + std::to_string(i) + "::1";
        setenv("REMOTE_ADDR", address.c_str(), 1);
        turns.push_back(std::make_unique<login_turn>());
    }
    for (auto &turn : turns)
        turn->refused();
    // The guesser's record is kept: it comes back no sooner than its own debt says.
    setenv("REMOTE_ADDR", "192.0.2.1", 1);
    login_turn turn;
    long retry_seconds = 0;
    EXPECT_FALSE(turn.wait(retry_seconds));
    EXPECT_GE(retry_seconds, kOverBudget - kFreeFailures - 1);
    // A table full of live debts tells no address quiet: a newcomer waits its turn too.
    EXPECT_FALSE(checked_now("203.0.113.5"));
}

TEST_F(SandboxedLoginThrottle, TheTableIsAllocatedWhenMade) {
    refuse_at_once("192.0.2.9", 1);
    struct stat file {};
    ASSERT_EQ(stat((std::string(kProgramFolder) + "/" + kFailureTableName).c_str(), &file), 0);
    EXPECT_GT(file.st_size, 0);
    EXPECT_GE(static_cast<off_t>(file.st_blocks) * 512, file.st_size);
}

TEST_F(SandboxedLoginThrottle, AFewMistakesWaitNoTurnButTellNothingByTheirTime) {
    refuse_at_once("192.0.2.9", kFreeFailures);
    // Checked without a turn to wait for; but while the debt lasts a right login is answered no
    // sooner than a wrong one, so that a guesser who gives up early learns nothing.
    setenv("REMOTE_ADDR", "192.0.2.9", 1);
    login_turn turn;
    long retry_seconds = 0;
    EXPECT_TRUE(turn.wait(retry_seconds));
    EXPECT_TRUE(turn.held());
    EXPECT_TRUE(checked_now("192.0.2.10"));
}

} // namespace
