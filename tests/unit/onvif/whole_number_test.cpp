// Unit tests of SetImagingSettings' number reader: every lexical form of xs:float that is a whole
// number within a row's range, and what it refuses.
#include <gtest/gtest.h>

#include "checks.h"
#include "soap_envelope.h"

namespace {

constexpr accepted_range kByte = range_of(0, 255);
// A range written upper bound first, and one below zero.
constexpr accepted_range kReversed = range_of(10, -10);

TEST(WholeNumber, TakesEveryFormOfAWholeNumberInRange) {
    const struct {
        const char *text;
        const accepted_range &row;
        int value;
    } rows[] = {
        {"140", kByte, 140},     {"0", kByte, 0},           {"255", kByte, 255},
        {"+7", kByte, 7},        {"-0", kByte, 0},          {"007", kByte, 7},
        {"5.", kByte, 5},        {"5.000", kByte, 5},       {"1.2E2", kByte, 120},
        {"1e2", kByte, 100},     {"1E+2", kByte, 100},      {"25500e-2", kByte, 255},
        {".5e1", kByte, 5},      {" \t140\n ", kByte, 140}, {"0.0", kByte, 0},
        {"-10", kReversed, -10}, {"10", kReversed, 10},     {"-5.0", kReversed, -5},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        int value = -1000;
        EXPECT_TRUE(whole_number(row.text, row.row.low, row.row.high, value));
        EXPECT_EQ(value, row.value);
    }
}

TEST(WholeNumber, RefusesFractionsTextsAndValuesOutOfRange) {
    const struct {
        const char *text;
        const accepted_range &row;
    } rows[] = {
        {"140.5", kByte},
        {"0.5", kByte},
        {".5", kByte},
        {"256", kByte},
        {"-1", kByte},
        {"255.01", kByte},
        {"2.555e2", kByte},
        {"", kByte},
        {" ", kByte},
        {".", kByte},
        {"-", kByte},
        {"+", kByte},
        {"e2", kByte},
        {"1e", kByte},
        {"1e+", kByte},
        {"1.2.3", kByte},
        {"1 2", kByte},
        {"--1", kByte},
        {"+-1", kByte},
        {"0x10", kByte},
        {"abc", kByte},
        {"INF", kByte},
        {"-INF", kByte},
        {"NaN", kByte},
        {"1e400", kByte},
        {"1,5", kByte},
        {"11", kReversed},
        {"-11", kReversed},
        // A number longer than any sound client writes.
        {"0000000000000000000000000000000000000000000000000000000000000001", kByte},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        int value = -1000;
        EXPECT_FALSE(whole_number(row.text, row.row.low, row.row.high, value));
    }
}

} // namespace
