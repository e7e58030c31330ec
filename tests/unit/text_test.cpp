// Unit tests of the shared text helpers: the number reader that every module reads numbers with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "text.h"

namespace {

// Numbers are read as strtol reads them, then saturated to the 32-bit range.
TEST(ParseInt32, ReadsAsStrtolAndSaturates) {
    const char *texts[] = {"",
                           "0",
                           "42",
                           "007",
                           " \t\n\v\f\r7",
                           "+5",
                           "-5",
                           "-",
                           "+",
                           "- 5",
                           "12abc",
                           "1.9",
                           "0x10",
                           "\xa0"
                           "5",
                           "2147483647",
                           "2147483648",
                           "-2147483648",
                           "-2147483649",
                           "9223372036854775807",
                           "9223372036854775808",
                           "-9223372036854775809",
                           "99999999999999999999999999",
                           "-99999999999999999999999999"};
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        long long number = std::strtoll(text, nullptr, 10);
        long long expected = std::clamp<long long>(number, INT32_MIN, INT32_MAX);
        EXPECT_EQ(parse_int32(text), expected);
    }
    EXPECT_EQ(parse_int32("4294967296"), INT32_MAX);
    EXPECT_EQ(parse_int32("-4294967296"), INT32_MIN);
}

} // namespace

TEST(CompareIgnoringCase, FoldsAsciiLettersOnlyAndRunsToBothEnds) {
    using namespace std::string_view_literals;
    struct {
        std::string_view a, b;
        int sign;
    } cases[] = {
        {"application/SOAP+xml", "application/soap+xml", 0},
        {"RTSPS", "rtsps", 0},
        {"rtsp", "rtsps", -1},
        {"b", "a", 1},
        {"\xc4", "\xe4", -1},     // no folding outside ASCII
        {"a\0x"sv, "a\0y"sv, -1}, // a NUL inside a text ends nothing
        {"", "", 0},
    };
    for (const auto &c : cases) {
        int result = compare_ignoring_case(c.a, c.b);
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " " << c.b;
    }
}
