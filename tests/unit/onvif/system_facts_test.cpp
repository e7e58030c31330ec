// Unit tests of the local time under a zone rule: computed as the C library computes it, with the
// process's own environment and zone left as they were.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string_view>

#include "system_facts.h"

namespace {

// 2027-07-01 12:00:00 UTC and 2027-01-15 12:00:00 UTC.
constexpr std::time_t kSummer = 1814443200;
constexpr std::time_t kWinter = 1800014400;

TEST(LocalTime, FollowsTheRuleWithItsDaylightFlag) {
    constexpr std::string_view kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
    struct {
        std::string_view rule;
        std::time_t when;
        int hour, daylight;
        long offset;
    } cases[] = {
        {"JST-9", kSummer, 21, 0, 9 * 3600},
        {kCentralEurope, kSummer, 14, 1, 2 * 3600},
        {kCentralEurope, kWinter, 13, 0, 3600},
        {"NZST-12NZDT,M9.5.0,M4.1.0/3", kWinter, 1, 1, 13 * 3600},
        {"", kSummer, 12, 0, 0}, // none named: UTC
    };
    for (const auto &c : cases) {
        std::tm local{};
        ASSERT_TRUE(local_time(c.when, c.rule, local)) << c.rule;
        EXPECT_EQ(local.tm_hour, c.hour) << c.rule;
        EXPECT_EQ(local.tm_isdst, c.daylight) << c.rule;
        EXPECT_EQ(local.tm_gmtoff, c.offset) << c.rule;
    }
}

TEST(LocalTime, LeavesTheProcesssZoneAlone) {
    ASSERT_EQ(setenv("TZ", "XYZ-5", 1), 0);
    tzset();
    std::tm local{};
    ASSERT_TRUE(local_time(kSummer, "JST-9", local));
    char zone[kMaxTimeZoneBytes + 1];
    EXPECT_EQ(time_zone(zone), "XYZ-5");
    EXPECT_STREQ(std::getenv("TZ"), "XYZ-5");
    std::tm own{};
    ASSERT_NE(localtime_r(&kSummer, &own), nullptr);
    EXPECT_EQ(own.tm_gmtoff, 5 * 3600);

    // With TZ unset it stays unset, whatever the system's files name.
    ASSERT_EQ(unsetenv("TZ"), 0);
    time_zone(zone);
    EXPECT_EQ(std::getenv("TZ"), nullptr);
}

} // namespace
