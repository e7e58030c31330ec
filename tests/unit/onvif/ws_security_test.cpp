// Unit tests of the UsernameToken login's Created parser: every valid way of writing an
// xs:dateTime the program takes, at the same instant; and the forms it refuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

#include "ws_security.h"

namespace {

// 2027-01-02T21:34:56Z and the instants around it, in seconds since the epoch.
constexpr std::time_t kInstant = 1798925696;
constexpr std::time_t kMinuteZero = 1798923656;   // 21:00:56
constexpr std::time_t kSecondZero = 1798925640;   // 21:34:00
constexpr std::time_t kHourZero = 1798850096;     // 00:34:56
constexpr std::time_t kMidnight = 1798848000;     // 2027-01-02T00:00:00
constexpr std::time_t kNextMidnight = 1798934400; // 2027-01-03T00:00:00
constexpr std::time_t kLeapDay = 1835438400;      // 2028-02-29T12:00:00
constexpr std::time_t kYearEnd = 1798761599;      // 2026-12-31T23:59:59

TEST(ParseCreated, TakesEveryValidForm) {
    const struct {
        const char *text;
        std::time_t when;
    } rows[] = {
        {"2027-01-02T21:34:56Z", kInstant},
        {"2027-01-02T21:00:56Z", kMinuteZero},
        {"2027-01-02T21:34:00Z", kSecondZero},
        {"2027-01-02T00:34:56Z", kHourZero},
        {"2027-01-02T00:00:00Z", kMidnight},
        {"2027-01-02T21:00:00Z", kMinuteZero - 56},
        // Without a zone: UTC.
        {"2027-01-02T21:34:56", kInstant},
        {"2027-01-02T21:00:00", kMinuteZero - 56},
        // Fractions of any length, with or without a zone.
        {"2027-01-02T21:34:56.5", kInstant},
        {"2027-01-02T21:34:56.123456Z", kInstant},
        {"2027-01-02T21:00:00.000Z", kMinuteZero - 56},
        {"2027-01-02T21:34:56.999999999+00:00", kInstant},
        // Offsets either way, to the widest, across a day's end.
        {"2027-01-02T23:34:56+02:00", kInstant},
        {"2027-01-02T16:04:56-05:30", kInstant},
        {"2027-01-02T21:34:56-00:00", kInstant},
        {"2027-01-03T11:34:56+14:00", kInstant},
        {"2027-01-02T07:34:56-14:00", kInstant},
        {"2027-01-02T22:00:56+01:00", kMinuteZero},
        {"2027-01-02T02:00:00.0+02:00", kMidnight},
        // The day's end is the next day's start.
        {"2027-01-02T24:00:00Z", kNextMidnight},
        {"2027-01-02T24:00:00.000", kNextMidnight},
        {"2028-02-29T12:00:00Z", kLeapDay},
        {"2026-12-31T23:59:59Z", kYearEnd},
        {"2027-01-01T00:59:59+01:00", kYearEnd},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        std::time_t when = 0;
        EXPECT_TRUE(parse_created(row.text, when));
        EXPECT_EQ(when, row.when);
    }
}

// The program counts days itself: every month's first and last days across four centuries (the
// leap years of 1900, 2000 and 2100 included), the ends of the four-digit range, and the days
// past a month's end that the parser lets through, against the C library's count.
TEST(ParseCreated, CountsDaysAsTheCLibraryDoes) {
    const int years[] = {0,    1,    4,    100,  399,  400,  1600, 1899, 1900, 1969,
                         1970, 1999, 2000, 2024, 2027, 2038, 2099, 2100, 2400, 9999};
    for (int year : years) {
        for (int month = 1; month <= 12; ++month) {
            for (int day : {1, 28, 29, 30, 31}) {
                for (const char *time : {"00:00:00", "23:59:60", "24:00:00"}) {
                    char text[32];
                    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%sZ", year, month, day, time);
                    SCOPED_TRACE(text);
                    std::tm parts{};
                    parts.tm_year = year - 1900;
                    parts.tm_mon = month - 1;
                    parts.tm_mday = day;
                    std::sscanf(time, "%d:%d:%d", &parts.tm_hour, &parts.tm_min, &parts.tm_sec);
                    std::time_t when = 0;
                    // timegm's -1 (no time here names that second) is a time the clock's
                    // time_t cannot hold, as a 32-bit one cannot past 2038: refused.
                    std::time_t expected = timegm(&parts);
                    EXPECT_EQ(parse_created(text, when), expected != -1);
                    if (expected != -1) {
                        EXPECT_EQ(when, expected);
                    }
                }
            }
        }
    }
}

TEST(ParseCreated, RefusesWhatIsNoDateTime) {
    const char *rows[] = {
        "",
        "yesterday",
        "2027-01-02",
        "2027-01-02T21:34Z",
        "2027-01-02T21:34:5Z",
        "2027-01-02 21:34:56Z",
        "2027-01-02t21:34:56Z",
        "2027-01-02T21:34:56z",
        "2027/01/02T21:34:56Z",
        "2027-01-02T21-34-56Z",
        "27-01-02T21:34:56Z",
        "2027-1-02T21:34:56Z",
        "2027-00-02T21:34:56Z",
        "2027-13-02T21:34:56Z",
        "2027-01-00T21:34:56Z",
        "2027-01-32T21:34:56Z",
        "2027-01-02T25:00:00Z",
        "2027-01-02T24:00:01Z",
        "2027-01-02T24:01:00Z",
        "2027-01-02T24:00:00.5Z",
        "2027-01-02T21:60:00Z",
        "2027-01-02T21:34:61Z",
        "2027-01-02T21:34:56.Z",
        "2027-01-02T21:34:56.",
        "2027-01-02T21:34:56ZZ",
        "2027-01-02T21:34:56Z ",
        "2027-01-02T21:34:56+2:00",
        "2027-01-02T21:34:56+02:0",
        "2027-01-02T21:34:56+0200",
        "2027-01-02T21:34:56+02",
        "2027-01-02T21:34:56+15:00",
        "2027-01-02T21:34:56+14:30",
        "2027-01-02T21:34:56-02:60",
        "2027-01-02T21:34:56+02:00Z",
        "\xef\xbc\x92"
        "027-01-02T21:34:56Z", // a digit of another width is no digit here
    };
    for (const char *text : rows) {
        SCOPED_TRACE(text);
        std::time_t when = 7;
        EXPECT_FALSE(parse_created(text, when));
    }
}

} // namespace
