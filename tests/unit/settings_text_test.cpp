// Unit tests of the whole-text settings reader and rewriter: where a key's value is found in a
// text and how far it runs, reading one value from a file, filling the parameter table from a
// file, replacing one value inside a text with every other byte kept, and saving the changed rows
// with the lines the page reads. How the file itself is replaced is settings_file_test's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "cgi_api.h"
#include "cgi_api_support.h"
#include "settings_file.h"

namespace {

using unit::folder_names;
using unit::inode_of;
using unit::parameter_table;
using unit::read_file;
using unit::stdout_of;
using unit::temp_folder;
using unit::write_file;

// NULL is told apart from the empty value.
constexpr const char *kNoValue = "<NULL>";

std::string taken(char *value) {
    if (value == nullptr)
        return kNoValue;
    std::string text(value);
    std::free(value);
    return text;
}

struct text_case {
    const char *label;
    std::string text;
    const char *key;
    const char *expected;
};

void PrintTo(const text_case &c, std::ostream *os) {
    *os << c.label;
}

class SysconfValue : public testing::TestWithParam<text_case> {};

// The digits 1234567890123... of the given length.
std::string digits(std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i)
        text += static_cast<char>('0' + (i + 1) % 10);
    return text;
}

// A value that fills the value string up to its terminator.
const std::string kFullValue = digits(kValueStringSize - 1);
const std::string kLongerValue = digits(kValueStringSize + 5);
const std::string kShortOfTheEuro = digits(17);
const std::string kEuroAtTheEnd = digits(16) + "\xe2\x82\xac";
const std::string kStrayAtTheEnd = digits(18) + "\x80";

TEST_P(SysconfValue, IsTheValueOfTheFirstOccurrence) {
    const text_case &c = GetParam();
    EXPECT_EQ(taken(get_sysconf_value(c.text.c_str(), c.key)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SysconfValue,
    testing::Values(
        text_case{"plain", "A=1\nKEY=abc\nZ=9\n", "KEY", "abc"},
        // The stored files rely on a key being found inside a longer one.
        text_case{"inside_a_longer_key", "A=1\nXKEY=5\nKEY=9\n", "KEY", "5"},
        text_case{"first_occurrence_without_equals", "KEYX=5\nKEY=9\n", "KEY", kNoValue},
        text_case{"first_occurrence_in_a_comment", "# KEY is set below\nKEY=9\n", "KEY", kNoValue},
        text_case{"found_inside_a_comment", "#KEY=1\nKEY=9\n", "KEY", "1"},
        text_case{"quoted_with_tail", "KEY=\"ab c\"x\n", "KEY", "ab c"},
        text_case{"carriage_return_is_part_of_the_value", "KEY=ab\r\n", "KEY", "ab\r"},
        text_case{"space_after_equals", "KEY= 5\n", "KEY", " 5"},
        text_case{"inner_quote_is_part_of_the_value", "KEY=a\"b\n", "KEY", "a\"b"},
        text_case{"empty_unquoted", "KEY=\nZ=1\n", "KEY", ""},
        text_case{"empty_quoted", "KEY=\"\"\n", "KEY", ""},
        text_case{"quoted_across_a_line_feed", "KEY=\"a\nb\"\n", "KEY", "a\nb"},
        text_case{"case_matters", "key=1\nKEY=2\n", "KEY", "2"},
        text_case{"missing", "A=1\n", "KEY", kNoValue},
        text_case{"empty_text", "", "KEY", kNoValue}, text_case{"empty_key", "A=1\n", "", kNoValue},
        text_case{"last_line_without_line_feed", "A=1\nKEY=abc", "KEY", "abc"},
        text_case{"quote_without_its_end", "KEY=\"abc", "KEY", "abc"},
        text_case{"equals_at_the_very_end", "KEY=", "KEY", ""},
        text_case{"key_at_the_very_end", "A=1\nKEY", "KEY", kNoValue},
        text_case{"value_that_fills_the_value_string", "KEY=" + kFullValue + "\n", "KEY",
                  kFullValue.c_str()},
        // A longer value is cut where the value string is full.
        text_case{"longer_value_is_cut", "KEY=" + kLongerValue + "\n", "KEY", kFullValue.c_str()},
        // ... but before a character of several bytes that the cut would split, never through it.
        text_case{"cut_before_a_split_character", "KEY=" + digits(17) + "\xe2\x82\xac\n", "KEY",
                  kShortOfTheEuro.c_str()},
        text_case{"character_that_ends_at_the_cut",
                  "KEY=" + digits(16) +
                      "\xe2\x82\xac"
                      "9\n",
                  "KEY", kEuroAtTheEnd.c_str()},
        text_case{"stray_bytes_are_cut_where_they_stand", "KEY=" + digits(18) + "\x80\x80\n", "KEY",
                  kStrayAtTheEnd.c_str()}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(SysconfValue, LeavesTextAndKeyAsTheyWere) {
    const char text[] = "A=1\nKEY=\"v\"\n";
    const char key[] = "KEY";
    EXPECT_EQ(taken(get_sysconf_value(text, key)), "v");
    EXPECT_STREQ(text, "A=1\nKEY=\"v\"\n");
    EXPECT_STREQ(key, "KEY");
}

TEST(SysconfValue, ValueStringTakesAnyValueThatFillsIt) {
    char *value = get_sysconf_value("KEY=1\n", "KEY");
    ASSERT_NE(value, nullptr);
    // Callers overwrite the string in place; it must hold kValueStringSize bytes, zero-filled
    // behind the value.
    for (std::size_t i = 1; i < kValueStringSize; ++i)
        EXPECT_EQ(value[i], '\0') << i;
    std::strcpy(value, kFullValue.c_str());
    EXPECT_STREQ(value, kFullValue.c_str());
    std::free(value);
}

class SettingsFile : public testing::Test {
  protected:
    temp_folder folder_;
    std::string path_ = folder_.file("conf.img");
};

TEST_F(SettingsFile, ConfValueReadsOneKeyOfAFile) {
    write_file(path_, "IMG_BRIGHTNESS=128\n2A_DEFLICKER=60\n");
    EXPECT_EQ(taken(get_conf_value("2A_DEFLICKER", path_.c_str())), "60");
    EXPECT_EQ(taken(get_conf_value("DN_FPS", path_.c_str())), kNoValue);
}

TEST_F(SettingsFile, ConfValueOfAnUnreadableFileIsNullWithoutAMessage) {
    std::string missing = folder_.file("missing.img");
    for (const std::string &path : {missing, folder_.path()}) {
        SCOPED_TRACE(path);
        char *value = reinterpret_cast<char *>(1);
        EXPECT_EQ(stdout_of([&] { value = get_conf_value("A", path.c_str()); }), "");
        EXPECT_EQ(value, nullptr);
    }
}

TEST_F(SettingsFile, NulByteEndsTheText) {
    write_file(path_, std::string("A=1\n\0KEY=9\n", 11));
    EXPECT_EQ(taken(get_conf_value("A", path_.c_str())), "1");
    EXPECT_EQ(taken(get_conf_value("KEY", path_.c_str())), kNoValue);
}

TEST_F(SettingsFile, ConfFillsValueAndReportValueOfEveryRegisteredRow) {
    write_file(path_, "# image settings\r\nIMG_BRIGHTNESS=140\nIMG_MIRROR=\"1\"\n2A_AWB_EN=1\r\n"
                      "EXT_WDR=\nSNR_TYPE=2\n");
    parameter_table table;
    table.row("contrast").value = "stale";
    table.row("contrast").report_value = "stale";
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(get_conf(table.rows, path_.c_str()), 1); }), "");

    struct row {
        const char *name;
        const char *expected;
    };
    const row rows[] = {{"brightness", "140"}, {"mirror", "1"},        {"whitebalance", "1\r"},
                        {"ext_wdr", ""},       {"contrast", kNoValue}, {"man_iris", kNoValue}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const parameter_row &filled = table.row(r.name);
        EXPECT_EQ(filled.value ? filled.value : kNoValue, std::string(r.expected));
        EXPECT_EQ(filled.report_value ? filled.report_value : kNoValue, std::string(r.expected));
    }
    // Two blocks per row: overwriting the working value leaves the reported one alone.
    parameter_row &brightness = table.row("brightness");
    EXPECT_NE(brightness.value, brightness.report_value);
    std::strcpy(const_cast<char *>(brightness.value), kFullValue.c_str());
    EXPECT_STREQ(brightness.report_value, "140");
    EXPECT_TRUE(unit::is_empty_row(table.rows[kRegisteredSettings]));

    // The call's value strings are one block, which the first one found begins.
    std::free(const_cast<char *>(table.rows[0].value));
}

TEST_F(SettingsFile, ConfOfAnEmptyFileSetsEveryRowToNull) {
    write_file(path_, "");
    parameter_table table;
    table.supply("brightness", "10");
    EXPECT_EQ(get_conf(table.rows, path_.c_str()), 1);
    for (int i = 0; i < kRegisteredSettings; ++i) {
        SCOPED_TRACE(table.rows[i].name);
        EXPECT_EQ(table.rows[i].value, nullptr);
        EXPECT_EQ(table.rows[i].report_value, nullptr);
    }
    EXPECT_STREQ(table.row("brightness").input_value, "10");
}

TEST_F(SettingsFile, ConfOfAnUnreadableFileFailsWithoutAMessageAndLeavesTheTable) {
    std::string missing = folder_.file("missing.img");
    std::string under_a_file = path_ + "/conf.img";
    write_file(path_, "IMG_BRIGHTNESS=1\n");
    for (const std::string &path : {missing, folder_.path(), under_a_file}) {
        SCOPED_TRACE(path);
        parameter_table table;
        table.supply("brightness", "10");
        int result = -1;
        EXPECT_EQ(stdout_of([&] { result = get_conf(table.rows, path.c_str()); }), "");
        EXPECT_EQ(result, 0);
        EXPECT_STREQ(table.row("brightness").value, "10");
        EXPECT_EQ(table.row("contrast").value, nullptr);
    }
}

TEST_F(SettingsFile, ConfWalksRowsByNameAndSkipsRowsWithoutAKey) {
    write_file(path_, "A=1\nB=2\n");
    parameter_row rows[4]{};
    rows[0].name = "a";
    rows[0].conf_key = "A";
    rows[1].name = "keyless";
    rows[1].value = "kept";
    rows[2].name = "b";
    rows[2].conf_key = "B";
    // Behind the end marker: never read into.
    rows[3].conf_key = "A";
    EXPECT_EQ(get_conf(rows, path_.c_str()), 1);
    EXPECT_STREQ(rows[0].value, "1");
    EXPECT_STREQ(rows[1].value, "kept");
    EXPECT_EQ(rows[1].report_value, nullptr);
    EXPECT_STREQ(rows[2].report_value, "2");
    EXPECT_EQ(rows[3].value, nullptr);
    std::free(const_cast<char *>(rows[0].value));

    parameter_row empty[1]{};
    EXPECT_EQ(get_conf(empty, path_.c_str()), 1);
    EXPECT_TRUE(unit::is_empty_row(empty[0]));
}

// --- replacing one value ---

constexpr const char *kNotReplaced = "<NULL>";

// --- one value ---

struct replace_case {
    const char *label;
    std::string text;
    const char *key;
    std::string new_value;
    std::string expected; // kNotReplaced: NULL, text untouched
};

void PrintTo(const replace_case &c, std::ostream *os) {
    *os << c.label;
}

class ReplaceConf : public testing::TestWithParam<replace_case> {};

TEST_P(ReplaceConf, ReplacesTheValueWhereTheReaderFindsIt) {
    const replace_case &c = GetParam();
    char *text = strdup(c.text.c_str());
    ASSERT_NE(text, nullptr);
    char *result = get_replace_conf(text, c.key, c.new_value.c_str());
    if (c.expected == kNotReplaced) {
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(std::string(text), c.text);
        std::free(text);
        return;
    }
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(std::string(result), c.expected);
    std::free(result);
}

const std::string kLongValue(1000, 'v');

INSTANTIATE_TEST_SUITE_P(
    Settings, ReplaceConf,
    testing::Values(
        replace_case{"longer", "KEY=abc\n", "KEY", "hello", "KEY=hello\n"},
        replace_case{"shorter", "KEY=abc\n", "KEY", "x", "KEY=x\n"},
        replace_case{"to_empty", "KEY=abc\n", "KEY", "", "KEY=\n"},
        replace_case{"from_empty", "KEY=\n", "KEY", "55", "KEY=55\n"},
        replace_case{"quoted", "KEY=\"abc\"\n", "KEY", "hello", "KEY=\"hello\"\n"},
        replace_case{"empty_quoted", "KEY=\"\"\n", "KEY", "55", "KEY=\"55\"\n"},
        replace_case{"quoted_with_tail", "KEY=\"abc\"x\n", "KEY", "7", "KEY=\"7\"x\n"},
        replace_case{"inside_a_longer_key", "XKEY=abc\nKEY=9\n", "KEY", "7", "XKEY=7\nKEY=9\n"},
        replace_case{"first_occurrence_without_equals", "KEYX=abc\nKEY=9\n", "KEY", "7",
                     kNotReplaced},
        replace_case{"missing", "A=1\n", "KEY", "7", kNotReplaced},
        replace_case{"empty_text", "", "KEY", "7", kNotReplaced},
        // The carriage return is part of the old value, as the reader takes it.
        replace_case{"crlf_line", "A=1\r\nKEY=ab\r\nZ=9\r\n", "KEY", "5", "A=1\r\nKEY=5\nZ=9\r\n"},
        replace_case{"nothing_escaped_or_quoted", "KEY=1\n", "KEY", "a \"b\"\n", "KEY=a \"b\"\n\n"},
        replace_case{"middle_of_a_file", "# head\nA=1\nKEY=128\nZ=\"9\"\n# tail", "KEY", "64",
                     "# head\nA=1\nKEY=64\nZ=\"9\"\n# tail"},
        replace_case{"much_longer", "A=1\nKEY=2\nZ=3\n", "KEY", kLongValue,
                     "A=1\nKEY=" + kLongValue + "\nZ=3\n"},
        replace_case{"much_shorter", "A=1\nKEY=" + kLongValue + "\nZ=3\n", "KEY", "2",
                     "A=1\nKEY=2\nZ=3\n"},
        replace_case{"last_line_without_line_feed", "A=1\nKEY=abc", "KEY", "xy", "A=1\nKEY=xy"},
        replace_case{"quote_without_its_end", "A=1\nKEY=\"abc", "KEY", "xy", "A=1\nKEY=\"xy"},
        replace_case{"equals_at_the_very_end", "KEY=", "KEY", "1", "KEY=1"}),
    [](const auto &info) { return std::string(info.param.label); });

// --- saving the changed rows ---

using Save = unit::settings_folder;

TEST_F(Save, WritesTheChangedRowsAndKeepsEveryOtherByte) {
    write_file(path_, "# image settings\nIMG_BRIGHTNESS=128\nIMG_CONTRAST=\"128\"x\r\n"
                      "SNR_TYPE=2\nIMG_MIRROR=0\n");
    parameter_table table;
    table.supply("brightness", "140");
    table.supply("contrast", "7");
    table.supply("mirror", "1");
    table.row("sharpness").value = "99"; // not supplied: never written
    std::string out;
    EXPECT_EQ(save(table, path_, &out), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_file(path_), "# image settings\nIMG_BRIGHTNESS=140\nIMG_CONTRAST=\"7\"x\r\n"
                                "SNR_TYPE=2\nIMG_MIRROR=1\n");
    expect_only_the_file();
}

TEST_F(Save, ChangedRowsWhoseKeysCannotBeReplacedArePassedOver) {
    // brightness (first row) and man_iris (last row) are missing; sharpness is found only inside
    // a longer key that is not followed by "=".
    write_file(path_, "IMG_SHARPNESS_OLD=3\nIMG_CONTRAST=1\nDN_FPS=0\n");
    parameter_table table;
    table.supply("brightness", "10");
    table.supply("contrast", "20");
    table.supply("sharpness", "30");
    table.supply("dn_fps", "2");
    table.supply("man_iris", "5");
    std::string out;
    EXPECT_EQ(save(table, path_, &out), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_file(path_), "IMG_SHARPNESS_OLD=3\nIMG_CONTRAST=20\nDN_FPS=2\n");
}

TEST_F(Save, SaveThatChangesNothingWritesNothing) {
    struct row {
        const char *label;
        std::string text;
        void (*prepare)(parameter_table &);
    };
    const row rows[] = {
        {"no_row_supplied", "IMG_BRIGHTNESS=1\n", [](parameter_table &) {}},
        {"supplied_without_value", "IMG_BRIGHTNESS=1\n",
         [](parameter_table &t) { t.row("brightness").unchanged = 0; }},
        {"value_not_supplied", "IMG_BRIGHTNESS=1\n",
         [](parameter_table &t) { t.row("brightness").value = "2"; }},
        {"keys_missing", "SNR_TYPE=2\n", [](parameter_table &t) { t.supply("brightness", "2"); }},
        {"empty_file", "", [](parameter_table &t) { t.supply("brightness", "2"); }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        write_file(path_, r.text);
        ino_t before = inode_of(path_);
        parameter_table table;
        r.prepare(table);
        std::string out;
        EXPECT_EQ(save(table, path_, &out), 1);
        EXPECT_EQ(out, "");
        EXPECT_EQ(inode_of(path_), before) << "the file was replaced";
        EXPECT_EQ(read_file(path_), r.text);
        expect_only_the_file();
    }
    parameter_row empty[1]{};
    EXPECT_EQ(write_conf(empty, path_.c_str()), 1);
}

TEST_F(Save, UnreadableFileIsRefusedWithErrorThree) {
    write_file(path_, "IMG_BRIGHTNESS=1\n");
    const std::string paths[] = {
        folder_.file("missing.img"),
        folder_.file("no_folder/conf.img"),
        path_ + "/conf.img", // the folder is really a file
        folder_.path(),
    };
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        parameter_table table;
        table.supply("brightness", "2");
        std::string out;
        EXPECT_EQ(save(table, path, &out), 0);
        EXPECT_EQ(out, "open " + path + " file error 3\r\n");
    }
    expect_only_the_file();
    EXPECT_EQ(read_file(path_), "IMG_BRIGHTNESS=1\n");
}

TEST_F(Save, CopyThatCannotBeCreatedIsRefusedWithErrorTwo) {
    // The file itself is readable, but the name of its temporary copy does not fit.
    std::string folder = folder_.file(std::string(90, 'd'));
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::string path = folder + "/conf.img";
    ASSERT_LT(path.size(), kTempPathSize);
    ASSERT_GE(path.size() + std::strlen(".tmp.XXXXXX"), kTempPathSize);
    write_file(path, "IMG_BRIGHTNESS=1\n");
    ino_t before = inode_of(path);
    parameter_table table;
    table.supply("brightness", "2");
    std::string out;
    EXPECT_EQ(save(table, path, &out), 0);
    EXPECT_EQ(out, "open " + path + " file error 2\r\n");
    EXPECT_EQ(read_file(path), "IMG_BRIGHTNESS=1\n");
    EXPECT_EQ(inode_of(path), before);
    EXPECT_EQ(folder_names(folder), std::vector<std::string>{"conf.img"});
}

TEST_F(Save, BytesBehindANulAreSavedAsTheyWere) {
    // The lookup stops at the NUL, as the report does; the save keeps all that follows it.
    const std::string tail = std::string("\0IMG_CONTRAST=5\n\0\0", 18) + "IMG_MIRROR=0\n";
    write_file(path_, "IMG_BRIGHTNESS=1\n" + tail);
    parameter_table table;
    table.supply("brightness", "140");
    table.supply("contrast", "7"); // behind the NUL: not found, passed over
    std::string out;
    EXPECT_EQ(save(table, path_, &out), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_file(path_), "IMG_BRIGHTNESS=140\n" + tail);
    expect_only_the_file();
}

} // namespace
