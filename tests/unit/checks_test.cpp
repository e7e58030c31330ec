// Unit tests of validation (checks.cpp): the number form, pattern matching, check registration, and
// the verdicts and refusal lines of the update mode's checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cgi_api.h"
#include "cgi_api_support.h"

namespace {

using unit::parameter_table;
using unit::same_row;
using unit::stdout_of;

TEST(IsNumber, AcceptsDigitsWithOnePointAndALeadingMinus) {
    const std::pair<const char *, int> rows[] =
        {
            {"", 1},    {"0", 1},        {"255", 1},   {"1.9", 1}, {"-1", 1},  {"-", 1},
            {".", 1},   {"-.5", 1},      {"5.", 1},    {"+5", 0},  {" 5", 0},  {"5 ", 0},
            {"1e3", 0}, {"0x1", 0},      {"1.2.3", 0}, {"5-", 0},  {"--1", 0}, {"..", 0},
            {"1,5", 0}, {"\xd9\xa1", 0}, // a digit of another script is no digit here
        };
    for (const auto &[text, expected] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(isNumber(text), expected);
    }
}

TEST(Match, ExtendedPatternsMatchAnywhereUnlessAnchored) {
    struct row {
        const char *value, *pattern;
        int expected;
    };
    const row rows[] = {
        {"abc", "b", 1},      {"abc", "^b", 0},     {"abc", "^a.c$", 1},
        {"a1", "[0-9]+$", 1}, {"aaa", "^a{3}$", 1}, {"ab", "^(a|x)b$", 1},
        {"", "^$", 1},        {"x", "^$", 0},       {"abc", "(", 0}, // does not compile
        {"abc", "[", 0},      {"ABC", "abc", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.value) + " ~ " + r.pattern);
        EXPECT_EQ(match(r.value, r.pattern), r.expected);
    }
}

// --- registration ---

TEST(AddCgiBeanCheck, AttachesToTheNamedRegisteredRow) {
    parameter_table table;
    const int first[2] = {0, 9};
    const int second[2] = {1, 2};
    add_cgi_bean_check(table.rows, "blc", 7, kCheckRange, first);
    parameter_row &row = table.row("blc");
    EXPECT_EQ(row.unchecked, 0);
    EXPECT_EQ(row.check_type, kCheckRange);
    EXPECT_EQ(row.check_data, first);
    EXPECT_EQ(row.check_extra, 7);
    // A second registration replaces kind and data; a spare word of 0 is not stored.
    add_cgi_bean_check(table.rows, "blc", 0, kCheckPattern, "x");
    EXPECT_EQ(row.check_type, kCheckPattern);
    EXPECT_STREQ(static_cast<const char *>(row.check_data), "x");
    EXPECT_EQ(row.check_extra, 7);
    add_cgi_bean_check(table.rows, "blc", 0, kCheckRange, second);
    EXPECT_EQ(row.check_data, second);
}

TEST(AddCgiBeanCheck, UnknownAndAppendedNamesChangeNothing) {
    parameter_table table;
    char preview[] = "preview", one[] = "1";
    add_input_cgi_bean(table.rows, preview, one);
    parameter_table before = table;
    const char *words[] = {"1", nullptr};
    for (const char *name : {"preview", "Brightness", "", "reset"})
        add_cgi_bean_check(table.rows, name, 3, kCheckWords, words);
    for (std::size_t i = 0; i < kParameterTableRows; ++i)
        EXPECT_TRUE(same_row(table.rows[i], before.rows[i])) << "row " << i;
}

// --- the update mode's checks ---

struct verdict_case {
    const char *label;
    std::vector<std::pair<const char *, const char *>> received;
    int result;
    const char *printed;
};

void PrintTo(const verdict_case &c, std::ostream *os) {
    *os << c.label;
}

class UpdateChecks : public testing::TestWithParam<verdict_case> {};

TEST_P(UpdateChecks, GiveTheVerdictAndTheRefusalLines) {
    parameter_table table;
    for (const auto &[name, value] : GetParam().received) {
        if (registered_row(table.rows, name) >= 0) {
            table.supply(name, value);
        } else {
            add_input_cgi_bean(table.rows, name, value);
        }
    }
    table.register_update_checks();
    int result = -1;
    std::string out = stdout_of([&] { result = check_received(table.rows); });
    EXPECT_EQ(result, GetParam().result);
    EXPECT_EQ(out, GetParam().printed);
}

constexpr const char kBrightnessOutOfRange[] = "brightness parameter out of range\r\n";

INSTANTIATE_TEST_SUITE_P(
    Validation, UpdateChecks,
    testing::Values(
        verdict_case{"brightness_in_range", {{"brightness", "140"}}, 1, ""},
        verdict_case{"brightness_300",
                     {{"brightness", "300"}},
                     0,
                     "brightness parameter out of range\r\ncheck_value = 300\r\n"
                     "check_range = (nil) ~ 0xff\r\n"},
        verdict_case{"brightness_minus_1",
                     {{"brightness", "-1"}},
                     0,
                     "brightness parameter out of range\r\ncheck_value = -1\r\n"
                     "check_range = (nil) ~ 0xff\r\n"},
        // Longer than a sign and three digits (four characters): refused before it is read as a
        // number.
        verdict_case{"brightness_eleven_nines_too_long",
                     {{"brightness", "99999999999"}},
                     0,
                     "brightness parameter must number\r\n"},
        verdict_case{"brightness_00007_too_long",
                     {{"brightness", "00007"}},
                     0,
                     "brightness parameter must number\r\n"},
        verdict_case{"brightness_minus_255_out_of_range",
                     {{"brightness", "-255"}},
                     0,
                     "brightness parameter out of range\r\ncheck_value = -255\r\n"
                     "check_range = (nil) ~ 0xff\r\n"},
        verdict_case{"max_exposure_minus_1_out_of_range",
                     {{"max_exposure", "-1"}},
                     0,
                     "max_exposure parameter out of range\r\ncheck_value = -1\r\n"
                     "check_range = (nil) ~ 0x4\r\n"},
        verdict_case{"max_exposure_007_too_long",
                     {{"max_exposure", "007"}},
                     0,
                     "max_exposure parameter must number\r\n"},
        verdict_case{
            "brightness_abc", {{"brightness", "abc"}}, 0, "brightness parameter must number\r\n"},
        // A "+" from the query string arrives as a space.
        verdict_case{"brightness_space_5",
                     {{"brightness", " 5"}},
                     0,
                     "brightness parameter must number\r\n"},
        verdict_case{"brightness_1_9_reads_as_1", {{"brightness", "1.9"}}, 1, ""},
        verdict_case{"brightness_empty_reads_as_0", {{"brightness", ""}}, 1, ""},
        verdict_case{"brightness_lone_minus_reads_as_0", {{"brightness", "-"}}, 1, ""},
        verdict_case{"brightness_25_point_9_reads_as_25", {{"brightness", "25.9"}}, 1, ""},
        verdict_case{"brightness_007_passes", {{"brightness", "007"}}, 1, ""},
        verdict_case{"mirror_On", {{"mirror", "On"}}, 0, "mirror parameter not vaild\r\n"},
        verdict_case{"mirror_manual_is_another_lists_word",
                     {{"mirror", "manual"}},
                     0,
                     "mirror parameter not vaild\r\n"},
        verdict_case{
            "autoiris_indoor", {{"autoiris", "indoor"}}, 0, "autoiris parameter not vaild\r\n"},
        verdict_case{"ext_wdr_medium", {{"ext_wdr", "medium"}}, 1, ""},
        verdict_case{"deflicker_55", {{"deflicker", "55"}}, 0, "deflicker parameter not vaild\r\n"},
        // Table order decides which refusal is printed, not the order of the request.
        verdict_case{"first_failure_in_table_order",
                     {{"mirror", "x"}, {"brightness", "300"}},
                     0,
                     "brightness parameter out of range\r\ncheck_value = 300\r\n"
                     "check_range = (nil) ~ 0xff\r\n"},
        verdict_case{"a_later_failure_refuses_all",
                     {{"brightness", "10"}, {"man_iris", "x"}},
                     0,
                     "man_iris parameter must number\r\n"},
        verdict_case{"all_valid", {{"brightness", "0"}, {"mirror", "on"}, {"dn_fps", "3"}}, 1, ""},
        verdict_case{"only_unregistered_names", {{"preview", "1"}, {"reset", "x"}}, 0, ""},
        verdict_case{"nothing_received", {}, 0, ""}),
    [](const auto &info) { return std::string(info.param.label); });

// Every registered setting carries exactly the check of its kind: both ends of each range pass
// and the next number out does not; each word list takes its own words and no other.
struct range_case {
    const char *name;
    int upper;
};

void PrintTo(const range_case &c, std::ostream *os) {
    *os << c.name;
}

class RangeChecks : public testing::TestWithParam<range_case> {};

TEST_P(RangeChecks, AcceptZeroToTheUpperBound) {
    const range_case &c = GetParam();
    std::string upper = std::to_string(c.upper);
    std::string beyond = std::to_string(c.upper + 1);
    for (const std::string &value : {std::string("0"), upper}) {
        SCOPED_TRACE(value);
        parameter_table table;
        table.supply(c.name, value.c_str());
        table.register_update_checks();
        int result = -1;
        EXPECT_EQ(stdout_of([&] { result = check_received(table.rows); }), "");
        EXPECT_EQ(result, 1);
    }
    parameter_table table;
    table.supply(c.name, beyond.c_str());
    table.register_update_checks();
    char range[64];
    std::snprintf(range, sizeof range, "check_range = (nil) ~ 0x%x\r\n", c.upper);
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(check_received(table.rows), 0); }),
              std::string(c.name) + " parameter out of range\r\ncheck_value = " + beyond + "\r\n" +
                  range);
}

INSTANTIATE_TEST_SUITE_P(Validation, RangeChecks,
                         testing::Values(range_case{"brightness", 255}, range_case{"contrast", 255},
                                         range_case{"saturation", 255},
                                         range_case{"sharpness", 255}, range_case{"nf_level", 255},
                                         range_case{"max_exposure", 4},
                                         range_case{"man_exposure", 12}, range_case{"max_gain", 6},
                                         range_case{"man_gain", 6}, range_case{"limit_upper", 4},
                                         range_case{"limit_lower", 4}, range_case{"blc", 8},
                                         range_case{"man_iris", 13}, range_case{"dn_fps", 3}),
                         [](const auto &info) { return std::string(info.param.name); });

struct words_case {
    const char *name;
    std::vector<const char *> words;
};

void PrintTo(const words_case &c, std::ostream *os) {
    *os << c.name;
}

class WordChecks : public testing::TestWithParam<words_case> {};

TEST_P(WordChecks, AcceptTheirOwnWordsOnly) {
    const words_case &c = GetParam();
    const char *every_word[] = {"auto", "disabled", "yes",  "no",     "manual",
                                "off",  "on",       "50",   "60",     "disable",
                                "low",  "medium",   "high", "indoor", "outdoor"};
    for (const char *word : every_word) {
        bool own = std::find_if(c.words.begin(), c.words.end(), [&](const char *w) {
                       return std::string(w) == word;
                   }) != c.words.end();
        SCOPED_TRACE(word);
        parameter_table table;
        table.supply(c.name, word);
        table.register_update_checks();
        int result = -1;
        std::string out = stdout_of([&] { result = check_received(table.rows); });
        EXPECT_EQ(result, own ? 1 : 0);
        EXPECT_EQ(out, own ? "" : std::string(c.name) + " parameter not vaild\r\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Validation, WordChecks,
    testing::Values(words_case{"whitebalance", {"auto", "disabled"}},
                    words_case{"autoexposure", {"yes", "no"}},
                    words_case{"autogaincontrol", {"yes", "no"}},
                    words_case{"autoexposurelimit", {"yes", "no"}},
                    words_case{"nf_mode", {"manual", "auto"}}, words_case{"mirror", {"off", "on"}},
                    words_case{"flip", {"off", "on"}}, words_case{"deflicker", {"50", "60"}},
                    words_case{"ext_wdr", {"disable", "low", "medium", "high"}},
                    words_case{"env_pos", {"indoor", "outdoor"}},
                    words_case{"autoiris", {"no", "yes"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(UpdateCheckSet, EveryRegisteredSettingCarriesOneCheck) {
    parameter_table table;
    table.register_update_checks();
    for (int i = 0; i < kRegisteredSettings; ++i) {
        SCOPED_TRACE(table.rows[i].name);
        EXPECT_EQ(table.rows[i].unchecked, 0);
        EXPECT_TRUE(table.rows[i].check_type == kCheckWords ||
                    table.rows[i].check_type == kCheckRange);
        EXPECT_EQ(table.rows[i].check_extra, 0);
    }
}

// --- the other kinds, registered by hand ---

int accept_42(const char *value) {
    return std::string(value) == "42" ? 1 : 2;
}

struct kind_case {
    const char *label;
    int kind;
    const void *data;
    const char *value;
    int result;
    const char *printed;
};

void PrintTo(const kind_case &c, std::ostream *os) {
    *os << c.label;
}

class CheckKinds : public testing::TestWithParam<kind_case> {};

TEST_P(CheckKinds, GiveTheirVerdict) {
    const kind_case &c = GetParam();
    parameter_table table;
    table.supply("sharpness", c.value);
    add_cgi_bean_check(table.rows, "sharpness", 0, c.kind, c.data);
    int result = -1;
    std::string out = stdout_of([&] { result = check_received(table.rows); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(out, c.printed);
}

constexpr int kReversedRange[2] = {10, 0};

INSTANTIATE_TEST_SUITE_P(
    Validation, CheckKinds,
    testing::Values(
        kind_case{"pattern_matches", kCheckPattern, "^[0-9]+$", "12", 1,
                  "check_value : 12\nPattern: \"^[0-9]+$\"\n"},
        kind_case{"pattern_fails", kCheckPattern, "^[0-9]+$", "1a", 0,
                  "check_value : 1a\nPattern: \"^[0-9]+$\"\nsharpness parameter not valid\r\n"},
        kind_case{"pattern_does_not_compile", kCheckPattern, "(", "1", 0,
                  "check_value : 1\nPattern: \"(\"\nsharpness parameter not valid\r\n"},
        kind_case{"function_returns_1", kCheckFunction, reinterpret_cast<const void *>(&accept_42),
                  "42", 1, ""},
        kind_case{"function_returns_other", kCheckFunction,
                  reinterpret_cast<const void *>(&accept_42), "41", 0,
                  "sharpness parameter not valid\r\n"},
        kind_case{"reversed_bounds_inside", kCheckRange, kReversedRange, "5", 1, ""},
        kind_case{"reversed_bounds_outside", kCheckRange, kReversedRange, "11", 0,
                  "sharpness parameter out of range\r\ncheck_value = 11\r\n"
                  "check_range = 0xa ~ (nil)\r\n"},
        // A kind nobody defined neither passes nor fails, so nothing was validated.
        kind_case{"unknown_kind", 9, nullptr, "1", 0, ""}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(CheckVars, UnknownKindDoesNotHideAPass) {
    parameter_table table;
    table.supply("sharpness", "1");
    table.supply("blc", "2");
    add_cgi_bean_check(table.rows, "sharpness", 0, 9, nullptr);
    const int range[2] = {0, 8};
    add_cgi_bean_check(table.rows, "blc", 0, kCheckRange, range);
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(check_received(table.rows), 1); }), "");
}

TEST(CheckVars, ReceivedRowsWithoutACheckArePassedOver) {
    parameter_table table;
    table.supply("sharpness", "not a number");
    table.supply("blc", "2");
    const int range[2] = {0, 8};
    add_cgi_bean_check(table.rows, "blc", 0, kCheckRange, range);
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(check_received(table.rows), 1); }), "");
}

} // namespace

namespace {

// The run the update step makes: the refusal comes back naming the row, the reason and the number
// read, and nothing is printed; the lines are check_received's alone.
TEST(CheckRows, ReturnTheRefusalAndPrintNothing) {
    struct row {
        const char *label;
        const char *name;
        const char *value;
        refusal_reason reason;
        int number;
    };
    const row rows[] = {
        {"out of range", "brightness", "300", refusal_reason::out_of_range, 300},
        {"not a number", "brightness", "1e3", refusal_reason::not_a_number, 0},
        {"not a word", "mirror", "sometimes", refusal_reason::not_a_word, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        parameter_table table;
        table.supply(r.name, r.value);
        table.register_update_checks();
        check_refusal refusal;
        status result = status::ok;
        EXPECT_EQ(stdout_of([&] { result = check_rows(table.rows, &refusal); }), "");
        EXPECT_EQ(result, status::refused);
        ASSERT_NE(refusal.row, nullptr);
        EXPECT_STREQ(refusal.row->name, r.name);
        EXPECT_EQ(refusal.reason, r.reason);
        EXPECT_EQ(refusal.number, r.number);
    }
    parameter_table nothing;
    nothing.register_update_checks();
    check_refusal refusal;
    EXPECT_EQ(check_rows(nothing.rows, &refusal), status::refused);
    EXPECT_EQ(refusal.row, nullptr);
    EXPECT_EQ(refusal.reason, refusal_reason::nothing_checked);
}

} // namespace
