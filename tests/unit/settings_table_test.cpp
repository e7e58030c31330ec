// Unit tests of what the settings table makes: every setting registered, reported, translated,
// checked and previewed as its row in kSettings says, and the word lists and translation records
// ending where the row's words end. The tables made from the rows are held to the camera's names,
// keys, words and ranges written out below (and by the literal tables of report_test,
// translation_test, checks_test, preview_test and the end-to-end tests); the other tests here hold
// every stage of a request to the rows. Texts are compared by content: a build
// that keeps a copy of each literal in every object file (the sanitizer build does) gives the rows
// and the tables made from them different pointers to the same text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "cgi_api.h"
#include "cgi_api_support.h"
#include "settings_table.h"

namespace {

using unit::parameter_table;
using unit::stdout_of;
using unit::temp_folder;

// The file form of a web word: its translation, or the word itself.
const char *file_form(const setting_word &word) {
    return word.file != nullptr ? word.file : word.web;
}

// One value each setting accepts, as sent and as stored: its upper bound, or its last word (the
// last, so that a walk that stops early is seen).
struct sample {
    std::string web;
    std::string file;
};

sample accepted_sample(const setting &row) {
    if (row.check == kCheckRange) {
        std::string bound = std::to_string(row.range[1]);
        return {bound, bound};
    }
    const setting_word &last = row.words.back();
    return {last.web, file_form(last)};
}

// The camera's settings in report order, written out as the page and the settings file know
// them: the web name, the file key, and the range or the words with their file values (NULL:
// stored as sent). The tables made from kSettings are held to these, so that a wrong row fails.
struct expected_setting {
    const char *web_name;
    const char *conf_key;
    int low;
    int high;
    std::vector<std::pair<const char *, const char *>> words;
};

const expected_setting kExpected[] = {
    {"brightness", "IMG_BRIGHTNESS", 0, 255, {}},
    {"contrast", "IMG_CONTRAST", 0, 255, {}},
    {"saturation", "IMG_SATURATION", 0, 255, {}},
    {"sharpness", "IMG_SHARPNESS", 0, 255, {}},
    {"nf_level", "IMG_NF_LEVEL", 0, 255, {}},
    {"max_exposure", "2A_MAX_EXPOSURE", 0, 4, {}},
    {"man_exposure", "2A_MAN_EXPOSURE", 0, 12, {}},
    {"max_gain", "2A_MAX_GAIN", 0, 6, {}},
    {"man_gain", "2A_MAN_GAIN", 0, 6, {}},
    {"limit_upper", "2A_LIMIT_UPPER", 0, 4, {}},
    {"limit_lower", "2A_LIMIT_LOWER", 0, 4, {}},
    {"blc", "EXT_BLC", 0, 8, {}},
    {"whitebalance", "2A_AWB_EN", 0, 0, {{"disabled", "0"}, {"auto", "1"}}},
    {"autoexposure", "2A_AEC_EN", 0, 0, {{"no", "0"}, {"yes", "1"}}},
    {"autogaincontrol", "2A_AGC_EN", 0, 0, {{"no", "0"}, {"yes", "1"}}},
    {"autoexposurelimit", "2A_AEL_EN", 0, 0, {{"no", "0"}, {"yes", "1"}}},
    {"deflicker", "2A_DEFLICKER", 0, 0, {{"50", nullptr}, {"60", nullptr}}},
    {"nf_mode", "IMG_NF_MODE", 0, 0, {{"manual", "0"}, {"auto", "1"}}},
    {"mirror", "IMG_MIRROR", 0, 0, {{"off", "0"}, {"on", "1"}}},
    {"flip", "IMG_FLIP", 0, 0, {{"off", "0"}, {"on", "1"}}},
    {"dn_fps", "DN_FPS", 0, 3, {}},
    {"ext_wdr", "EXT_WDR", 0, 0, {{"disable", "0"}, {"low", "1"}, {"medium", "2"}, {"high", "3"}}},
    {"env_pos", "ENV_POS", 0, 0, {{"indoor", "0"}, {"outdoor", "1"}}},
    {"autoiris", "2A_AIC_EN", 0, 0, {{"no", "0"}, {"yes", "1"}}},
    {"man_iris", "2A_MAN_IRIS", 0, 13, {}},
};

TEST(SettingsTable, KeyAndKeyValueAreTheRowsInOrder) {
    ASSERT_EQ(std::size(key), std::size(kExpected) + 1);
    std::vector<const expected_setting *> translated_rows;
    for (std::size_t i = 0; i < std::size(kExpected); ++i) {
        const expected_setting &row = kExpected[i];
        SCOPED_TRACE(row.web_name);
        EXPECT_STREQ(key[i].web_name, row.web_name);
        EXPECT_STREQ(key[i].conf_key, row.conf_key);
        if (!row.words.empty() && row.words[0].second != nullptr)
            translated_rows.push_back(&row);
    }
    EXPECT_EQ(key[std::size(kExpected)].web_name, nullptr);
    EXPECT_EQ(key[std::size(kExpected)].conf_key, nullptr);

    ASSERT_EQ(std::size(key_value), translated_rows.size() + 1);
    for (std::size_t i = 0; i < translated_rows.size(); ++i) {
        const key_value_entry &entry = key_value[i];
        const expected_setting &row = *translated_rows[i];
        SCOPED_TRACE(row.web_name);
        EXPECT_STREQ(entry.name, row.web_name);
        for (std::size_t slot = 0; slot < kTranslationWords; ++slot) {
            bool used = slot < row.words.size();
            EXPECT_STREQ(entry.web_words[slot], used ? row.words[slot].first : nullptr) << slot;
            EXPECT_STREQ(entry.conf_words[slot], used ? row.words[slot].second : nullptr) << slot;
        }
    }
    EXPECT_EQ(key_value[translated_rows.size()].name, nullptr);
}

// What init_cgi_bean makes of key: rows found by their web name, carrying their file key, and
// nothing received, checked or translated until a request supplies it.
TEST(SettingsTable, RegisteredRowsWaitForTheRequest) {
    parameter_row rows[kParameterTableRows]{};
    EXPECT_EQ(init_cgi_bean(rows, kRegisteredSettings, key), &rows[kRegisteredSettings]);
    EXPECT_TRUE(unit::is_empty_row(rows[kRegisteredSettings]));
    for (int i = 0; i < kRegisteredSettings; ++i) {
        const setting &row = kSettings[i];
        SCOPED_TRACE(row.web_name);
        EXPECT_EQ(registered_row(rows, row.web_name), i);
        EXPECT_STREQ(rows[i].conf_key, row.conf_key);
        EXPECT_EQ(received_value(rows, row.web_name), nullptr);
        // A value the request did not bring is neither checked nor turned into a file value.
        rows[i].value = row.check == kCheckWords ? row.words[0].web : "1";
    }
    add_update_checks(rows);
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(check_received(rows), 0); }), "");
    passing_key_value(rows, key_value, translation::to_file);
    for (int i = 0; i < kRegisteredSettings; ++i) {
        const setting &row = kSettings[i];
        EXPECT_STREQ(rows[i].value, row.check == kCheckWords ? row.words[0].web : "1")
            << row.web_name;
    }
}

TEST(SettingsTable, EverySettingIsReportedFromItsFileKeyAsItsWebWord) {
    temp_folder folder;
    std::string text, expected = "{";
    for (const setting &row : kSettings) {
        sample value = accepted_sample(row);
        text += std::string(row.conf_key) + "=" + value.file + "\n";
        if (expected.size() > 1)
            expected += ", ";
        expected += "\"" + std::string(row.web_name) + "\":\"" + value.web + "\"";
    }
    expected += "}";
    std::string path = folder.file("conf.img");
    unit::write_file(path, text);
    parameter_table table;
    ASSERT_EQ(get_conf(table.rows, path.c_str()), 1);
    passing_key_value(table.rows, key_value, translation::to_web);
    EXPECT_EQ(stdout_of([&] { print_report(report_mode::visible_rows, table.rows); }), expected);
    // Every row was found, so the first row's value string is the block of the call.
    std::free(const_cast<char *>(table.rows[0].value));
}

TEST(SettingsTable, EveryWordIsTranslatedBothWaysAsItsRowSays) {
    for (const setting &row : kSettings) {
        if (row.check != kCheckWords)
            continue;
        for (const setting_word &word : row.words) {
            SCOPED_TRACE(std::string(row.web_name) + "=" + word.web);
            parameter_table received;
            received.supply(row.web_name, word.web);
            passing_key_value(received.rows, key_value, translation::to_file);
            EXPECT_STREQ(received.row(row.web_name).value, file_form(word));

            parameter_table stored;
            std::string file = file_form(word);
            stored.row(row.web_name).value = file.c_str();
            stored.row(row.web_name).report_value = file.c_str();
            passing_key_value(stored.rows, key_value, translation::to_web);
            EXPECT_STREQ(stored.row(row.web_name).report_value, word.web);
        }
    }
}

TEST(SettingsTable, EverySettingIsCheckedAsItsRowSays) {
    auto verdict = [](const setting &row, const std::string &value, std::string *printed) {
        parameter_table table;
        table.supply(row.web_name, value.c_str());
        table.register_update_checks();
        int result = -1;
        *printed = stdout_of([&] { result = check_received(table.rows); });
        return result;
    };
    std::string printed;
    for (const setting &row : kSettings) {
        SCOPED_TRACE(row.web_name);
        std::vector<std::string> accepted, refused;
        std::string refusal;
        if (row.check == kCheckRange) {
            accepted = {std::to_string(row.range[0]), std::to_string(row.range[1])};
            refused = {std::to_string(row.range[0] - 1), std::to_string(row.range[1] + 1)};
            refusal = std::string(row.web_name) + " parameter out of range\r\n";
        } else {
            for (const setting_word &word : row.words)
                accepted.push_back(word.web);
            // A word of no setting, and a file value that is not also a word of the row.
            refused = {"none"};
            if (row.words[0].file != nullptr)
                refused.push_back(row.words[0].file);
            refusal = std::string(row.web_name) + " parameter not vaild\r\n";
        }
        for (const std::string &value : accepted) {
            EXPECT_EQ(verdict(row, value, &printed), 1) << value;
            EXPECT_EQ(printed, "") << value;
        }
        for (const std::string &value : refused) {
            EXPECT_EQ(verdict(row, value, &printed), 0) << value;
            EXPECT_TRUE(printed.starts_with(refusal)) << value << ": " << printed;
        }
    }
}

// The registration's word lists hold exactly the setting's words and end with their NULL; its
// ranges are the setting's.
TEST(SettingsTable, WordListsEndWhereTheRowsWordsEnd) {
    parameter_table table;
    table.register_update_checks();
    for (std::size_t i = 0; i < std::size(kExpected); ++i) {
        const expected_setting &row = kExpected[i];
        SCOPED_TRACE(row.web_name);
        if (row.words.empty()) {
            EXPECT_EQ(table.rows[i].check_type, kCheckRange);
            auto bounds = static_cast<const int *>(table.rows[i].check_data);
            ASSERT_NE(bounds, nullptr);
            EXPECT_EQ(bounds[0], row.low);
            EXPECT_EQ(bounds[1], row.high);
            continue;
        }
        EXPECT_EQ(table.rows[i].check_type, kCheckWords);
        auto words = static_cast<const char *const *>(table.rows[i].check_data);
        ASSERT_NE(words, nullptr);
        for (std::size_t w = 0; w < row.words.size(); ++w)
            EXPECT_STREQ(words[w], row.words[w].first);
        EXPECT_EQ(words[row.words.size()], nullptr);
    }
}

TEST(SettingsTable, EverySettingIsPreviewedUnderItsFileKey) {
    parameter_table table;
    std::vector<sample> samples;
    for (const setting &row : kSettings)
        samples.push_back(accepted_sample(row));
    std::string expected;
    for (std::size_t i = 0; i < std::size(kSettings); ++i) {
        table.supply(kSettings[i].web_name, samples[i].web.c_str());
        expected += std::string(kSettings[i].conf_key) + "=" + samples[i].file;
        // The last row has no keyed row behind it, so no comma follows it.
        if (i + 1 < std::size(kSettings))
            expected += ",";
    }
    passing_key_value(table.rows, key_value, translation::to_file);
    char *command = preview_command(table.rows, "", preview_mode::every_pair);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(std::string(command), expected);
    std::free(command);
}

} // namespace
