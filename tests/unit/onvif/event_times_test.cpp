// The events service's times: the durations and dateTimes clients send, and what is refused.
#include "event_times.h"

#include <gtest/gtest.h>

namespace {

TEST(EventTimes, Durations) {
    struct {
        const char *text;
        bool taken;
        std::int64_t seconds;
    } const cases[] = {
        {"PT60S", true, 60},      {" PT1M ", true, 60},
        {"PT1H2M3S", true, 3723}, {"P1DT1S", true, 86401},
        {"P2D", true, 172800},    {"PT0S", true, 0},
        {"PT0.5S", true, 1},      {"PT10.000S", true, 10},
        {"P", false, 0},          {"PT", false, 0},
        {"60", false, 0},         {"-PT5S", false, 0},
        {"P1Y", false, 0},        {"PT1S1H", false, 0},
        {"PT5", false, 0},        {"P99999999DT1S", false, 0},
        {"PT1H1H", false, 0},
    };
    for (const auto &c : cases) {
        std::int64_t seconds = -1;
        EXPECT_EQ(parse_duration(c.text, &seconds), c.taken) << c.text;
        if (c.taken) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }
}

TEST(EventTimes, DateTimesAndTheirAnswer) {
    struct {
        const char *text;
        bool taken;
        std::int64_t when;
    } const cases[] = {
        {"2027-01-04T18:00:00Z", true, 1799085600},
        {"2027-01-04T18:00:00", true, 1799085600},
        {"2027-01-04T18:00:00.250Z", true, 1799085600},
        {"2027-01-04T20:30:00+02:30", true, 1799085600},
        {"2027-01-04T15:00:00-03:00", true, 1799085600},
        {"2024-02-29T00:00:00Z", true, 1709164800},
        {"2027-13-01T00:00:00Z", false, 0},
        {"2027-01-04 18:00:00Z", false, 0},
        {"2027-01-04T18:00Z", false, 0},
        {"2027-01-04T18:00:00+2:00", false, 0},
        {"2027-01-04T18:00:00Zjunk", false, 0},
    };
    for (const auto &c : cases) {
        std::int64_t when = -1;
        EXPECT_EQ(parse_date_time(c.text, &when), c.taken) << c.text;
        if (c.taken) {
            EXPECT_EQ(when, c.when) << c.text;
        }
    }
    std::int64_t when = 0;
    ASSERT_TRUE(parse_time_or_duration("PT30S", 1000, &when));
    EXPECT_EQ(when, 1030);
    ASSERT_TRUE(parse_time_or_duration("1970-01-01T00:16:40Z", 5, &when));
    EXPECT_EQ(when, 1000);
    answer_text out;
    write_utc(out, 1799085600);
    EXPECT_EQ(out.text(), "2027-01-04T18:00:00Z");
}

} // namespace
