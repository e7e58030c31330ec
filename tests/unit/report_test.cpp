// Unit tests of the report in its three modes, and of its JSON escape. What the settings table
// makes of each setting is tested in settings_table_test.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "cgi_api.h"
#include "cgi_api_support.h"

namespace {

using unit::is_empty_row;
using unit::parameter_table;
using unit::stdout_of;

std::string report(int mode, const parameter_row *table) {
    return stdout_of([&] { print_report(mode, table); });
}

// --- report ---

TEST(Report, FreshTableListsTheRegisteredNamesInOrderWithNullValues) {
    parameter_table table;
    // Nothing has been supplied yet, so the values are NULL and print as the text (null), in
    // quotes like any other.
    EXPECT_EQ(report(1, table.rows),
              "{\"brightness\":\"(null)\", \"contrast\":\"(null)\", \"saturation\":\"(null)\", "
              "\"sharpness\":\"(null)\", \"nf_level\":\"(null)\", \"max_exposure\":\"(null)\", "
              "\"man_exposure\":\"(null)\", \"max_gain\":\"(null)\", \"man_gain\":\"(null)\", "
              "\"limit_upper\":\"(null)\", \"limit_lower\":\"(null)\", \"blc\":\"(null)\", "
              "\"whitebalance\":\"(null)\", \"autoexposure\":\"(null)\", "
              "\"autogaincontrol\":\"(null)\", \"autoexposurelimit\":\"(null)\", "
              "\"deflicker\":\"(null)\", \"nf_mode\":\"(null)\", \"mirror\":\"(null)\", "
              "\"flip\":\"(null)\", \"dn_fps\":\"(null)\", \"ext_wdr\":\"(null)\", "
              "\"env_pos\":\"(null)\", \"autoiris\":\"(null)\", \"man_iris\":\"(null)\"}");
}

// Three labelled rows; row b may be hidden.
struct small_table {
    parameter_row rows[4]{};
    // The argument is a row index; the default of -1 hides none.
    small_table(int hidden_row = -1) {
        const char *labels[] = {"a", "b", "c"};
        const char *values[] = {"1", "2", "3"};
        for (int i = 0; i < 3; ++i) {
            rows[i].name = rows[i].label = rows[i].input_name = labels[i];
            rows[i].report_value = values[i];
        }
        if (hidden_row >= 0)
            rows[hidden_row].hidden = 1;
    }
};

struct report_case {
    const char *label;
    int mode;
    int hidden_row;
    const char *expected;
};

void PrintTo(const report_case &c, std::ostream *os) {
    *os << c.label;
}

class ReportModes : public testing::TestWithParam<report_case> {};

TEST_P(ReportModes, PrintsExactly) {
    small_table table(GetParam().hidden_row);
    EXPECT_EQ(report(GetParam().mode, table.rows), GetParam().expected);
}

// A printed row writes its separator when another row follows, and a hidden row writes nothing, so
// hiding a or b leaves no stray comma. Mode 3 puts \r\n between lines but none after the last. The
// modes outside 1 to 3 print nothing, not even braces.
INSTANTIATE_TEST_SUITE_P(
    Report, ReportModes,
    testing::Values(
        report_case{"json", 1, -1, "{\"a\":\"1\", \"b\":\"2\", \"c\":\"3\"}"},
        report_case{"json_hidden_middle_row", 1, 1, "{\"a\":\"1\", \"c\":\"3\"}"},
        report_case{"json_hidden_first_row", 1, 0, "{\"b\":\"2\", \"c\":\"3\"}"},
        // The separator is printed before the hidden row is met, and nothing takes it back.
        report_case{"json_hidden_last_row", 1, 2, "{\"a\":\"1\", \"b\":\"2\", }"},
        report_case{"json_of_every_row", 2, 1, "{\"a\":\"1\", \"b\":\"2\", \"c\":\"3\"}"},
        report_case{"lines", 3, -1, "a=1\r\nb=2\r\nc=3"},
        report_case{"lines_hidden_rows_too", 3, 1, "a=1\r\nb=2\r\nc=3"},
        report_case{"mode_0", 0, -1, ""}, report_case{"mode_4", 4, -1, ""},
        report_case{"mode_negative", -1, -1, ""}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(Report, EmptyTable) {
    parameter_row rows[1]{};
    EXPECT_EQ(report(1, rows), "{}");
    EXPECT_EQ(report(2, rows), "{}");
    EXPECT_EQ(report(3, rows), "");
}

TEST(Report, AppendedRowsNeverAppear) {
    parameter_table table;
    char reset[] = "reset", one[] = "1";
    add_input_cgi_bean(table.rows, reset, one);
    std::string out = report(1, table.rows);
    EXPECT_EQ(out.find("reset"), std::string::npos);
    // The appended row must not leave a separator either, so man_iris has to be followed directly
    // by the closing brace.
    EXPECT_TRUE(out.ends_with("\"man_iris\":\"(null)\"}")) << out;
}

struct escape_case {
    const char *label;
    const char *value; // NULL prints (null)
    const char *printed;
};

void PrintTo(const escape_case &c, std::ostream *os) {
    *os << c.label;
}

class JsonEscaping : public testing::TestWithParam<escape_case> {};

// The report must stay valid JSON whatever the settings file holds.
TEST_P(JsonEscaping, EscapesWhatJsonRequiresAndNothingElse) {
    const escape_case &c = GetParam();
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        parameter_row rows[2]{};
        rows[0].name = rows[0].label = "v";
        rows[0].report_value = c.value;
        EXPECT_EQ(report(mode, rows), std::string("{\"v\":\"") + c.printed + "\"}");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Report, JsonEscaping,
    testing::Values(
        escape_case{"plain", "128", "128"}, escape_case{"null", nullptr, "(null)"},
        escape_case{"empty", "", ""}, escape_case{"quote", "a\"b", "a\\\"b"},
        escape_case{"backslash", "a\\b", "a\\\\b"},
        escape_case{"carriage_return_of_a_crlf_file", "128\r", "128\\r"},
        escape_case{"line_feed", "a\nb", "a\\nb"}, escape_case{"tab", "a\tb", "a\\tb"},
        escape_case{"control_bytes", "\x01\x08\x0c\x1f", "\\u0001\\u0008\\u000c\\u001f"},
        escape_case{"space_and_delete", " \x7f", " \x7f"},
        escape_case{"slash_and_braces", "/{}:,", "/{}:,"},
        escape_case{"utf8_bytes", "caf\xc3\xa9", "caf\xc3\xa9"},
        // Bytes of no well-formed UTF-8 sequence become U+FFFD, one each.
        escape_case{"high_byte_alone", "\xff", "\\ufffd"},
        escape_case{"four_byte_sequence", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        escape_case{"continuation_alone",
                    "a\x80"
                    "b",
                    "a\\ufffdb"},
        escape_case{"cut_short", "\xe2\x82", "\\ufffd\\ufffd"},
        escape_case{"overlong_slash", "\xc0\xaf", "\\ufffd\\ufffd"},
        // The longer overlong forms of "/": their lead bytes begin sequences, but not these.
        escape_case{"overlong_slash_in_three_bytes", "\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
        escape_case{"overlong_slash_in_four_bytes", "\xf0\x80\x80\xaf",
                    "\\ufffd\\ufffd\\ufffd\\ufffd"},
        escape_case{"overlong_euro_sign_in_four_bytes", "\xf0\x82\x82\xac",
                    "\\ufffd\\ufffd\\ufffd\\ufffd"},
        escape_case{"three_bytes_at_the_lowest", "\xe0\xa0\x80", "\xe0\xa0\x80"},
        escape_case{"four_bytes_at_the_lowest", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
        escape_case{"surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
        escape_case{"above_u10ffff", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        escape_case{"latin1_word", "caf\xe9", "caf\\ufffd"},
        // Plain runs begin and end at escapes and at sequences of several bytes alike.
        escape_case{"runs_between_escapes_and_sequences",
                    "\"\xc3\xa9"
                    "ab\xff\ncd\xc3\xa9\\",
                    "\\\"\xc3\xa9"
                    "ab\\ufffd\\ncd\xc3\xa9\\\\"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(Report, LabelsAreEscapedToo) {
    parameter_row rows[2]{};
    rows[0].name = rows[0].label = "a\"b";
    rows[0].report_value = "1";
    EXPECT_EQ(report(1, rows), "{\"a\\\"b\":\"1\"}");
}

// The report is gathered in a buffer of its own: a longer one must come out whole and in order,
// with escapes that straddle the buffer's end intact.
TEST(Report, ReportLongerThanItsBufferComesOutWhole) {
    std::string value;
    while (value.size() < 2 * kReportBufferSize)
        value += "abc\x01\"";
    std::string escaped;
    for (std::size_t i = 0; i < value.size() / 5; ++i)
        escaped += "abc\\u0001\\\"";
    for (std::size_t shift = 0; shift < 6; ++shift) {
        SCOPED_TRACE(shift);
        std::string label(shift + 1, 'L');
        parameter_row rows[3]{};
        rows[0].name = rows[0].label = label.c_str();
        rows[0].report_value = value.c_str();
        rows[1].name = rows[1].label = "b";
        rows[1].report_value = "1";
        EXPECT_EQ(report(1, rows), "{\"" + label + "\":\"" + escaped + "\", \"b\":\"1\"}");
        EXPECT_EQ(report(3, rows), label + "=" + value + "\r\nb=1");
    }
}

TEST(Report, LinesModePrintsTextsAsTheyStand) {
    parameter_row rows[3]{};
    rows[0].name = rows[0].label = "a";
    rows[0].report_value = "x\"y\r";
    rows[1].name = rows[1].label = "b";
    EXPECT_EQ(report(3, rows), "a=x\"y\r\r\nb=(null)");
}

} // namespace
