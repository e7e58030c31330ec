// Unit tests of the translation between web words and file values, both ways. What the settings
// table makes of each setting is tested in settings_table_test.
#include <gtest/gtest.h>

#include <string>

#include "cgi_api.h"
#include "cgi_api_support.h"

namespace {

using unit::is_empty_row;
using unit::parameter_table;

struct to_file_case {
    const char *name;
    const char *received;
    const char *stored; // what value holds afterwards
};

TEST(Translation, ReceivedWebWordsBecomeFileValues) {
    const to_file_case cases[] = {
        {"whitebalance", "auto", "1"},
        {"whitebalance", "disabled", "0"},
        {"whitebalance", "Auto", "Auto"},
        {"ext_wdr", "disable", "0"},
        {"ext_wdr", "medium", "2"},
        {"ext_wdr", "high", "3"},
        {"mirror", "on", "1"},
        {"autoiris", "no", "0"},
        {"env_pos", "outdoor", "1"},
        {"nf_mode", "manual", "0"},
        {"brightness", "140", "140"},
        {"deflicker", "50", "50"},
        {"mirror", "1", "1"},
    };
    for (const to_file_case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.received);
        parameter_table table;
        table.supply(c.name, c.received);
        passing_key_value(table.rows, key_value, 1);
        const parameter_row &row = table.row(c.name);
        EXPECT_STREQ(row.value, c.stored);
        EXPECT_STREQ(row.input_value, c.received);
        EXPECT_STREQ(row.report_value, c.received);
    }
}

TEST(Translation, OnlySuppliedRowsAreTranslatedToFileValues) {
    parameter_table table;
    // Not supplied, though its value is a web word: stays as it is.
    table.row("mirror").value = "on";
    table.supply("flip", "on");
    // Supplied with no value at all: left alone.
    table.row("ext_wdr").unchanged = 0;
    passing_key_value(table.rows, key_value, 1);
    EXPECT_STREQ(table.row("mirror").value, "on");
    EXPECT_STREQ(table.row("flip").value, "1");
    EXPECT_EQ(table.row("ext_wdr").value, nullptr);
}

struct to_web_case {
    const char *name;
    const char *stored;
    const char *reported;
};

TEST(Translation, StoredFileValuesBecomeWebWords) {
    const to_web_case cases[] = {
        {"whitebalance", "1", "auto"}, {"whitebalance", "0", "disabled"},
        {"ext_wdr", "3", "high"},      {"ext_wdr", "1", "low"},
        {"ext_wdr", "5", "5"},         {"autogaincontrol", "1", "yes"},
        {"flip", "0", "off"},          {"env_pos", "0", "indoor"},
        {"brightness", "128", "128"},  {"mirror", "1\r", "1\r"},
    };
    for (const to_web_case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.stored);
        parameter_table table;
        // As the settings-file reader leaves a row: both fields hold the stored text.
        table.row(c.name).value = c.stored;
        table.row(c.name).report_value = c.stored;
        passing_key_value(table.rows, key_value, 0);
        EXPECT_STREQ(table.row(c.name).report_value, c.reported);
        EXPECT_STREQ(table.row(c.name).value, c.stored);
    }
}

TEST(Translation, WebWordsAreTheTranslationTablesOwnTexts) {
    parameter_table table;
    table.row("ext_wdr").value = "2";
    table.supply("mirror", "off");
    passing_key_value(table.rows, key_value, 0);
    passing_key_value(table.rows, key_value, 1);
    const key_value_entry *wdr = nullptr;
    const key_value_entry *mirror = nullptr;
    for (const key_value_entry *entry = key_value; entry->name != nullptr; ++entry) {
        if (std::string(entry->name) == "ext_wdr")
            wdr = entry;
        if (std::string(entry->name) == "mirror")
            mirror = entry;
    }
    ASSERT_NE(wdr, nullptr);
    ASSERT_NE(mirror, nullptr);
    EXPECT_EQ(table.row("ext_wdr").report_value, wdr->web_words[2]);
    EXPECT_EQ(table.row("mirror").value, mirror->conf_words[0]);
}

TEST(Translation, HiddenRowsAreNotTurnedIntoWebWords) {
    parameter_table table;
    parameter_row &row = table.row("mirror");
    row.value = "1";
    row.report_value = "1";
    row.hidden = 1;
    table.row("whitebalance").value = nullptr;
    passing_key_value(table.rows, key_value, 0);
    EXPECT_STREQ(row.report_value, "1");
    EXPECT_EQ(table.row("whitebalance").report_value, nullptr);
}

TEST(Translation, EmptyTableIsLeftAlone) {
    parameter_row rows[1]{};
    passing_key_value(rows, key_value, 1);
    passing_key_value(rows, key_value, 0);
    EXPECT_TRUE(is_empty_row(rows[0]));
}

} // namespace
