// Unit tests of the preview command string: pairs of the rows with a value in table order, the
// comma rule that can leave a comma at the end, the white-balance save rule and the 511-character
// limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cgi_api.h"
#include "cgi_api_support.h"

namespace {

using unit::parameter_table;

std::string preview(const parameter_row *rows, const char *reference, int mode) {
    char *command = preview_command(rows, reference, mode);
    EXPECT_NE(command, nullptr);
    if (command == nullptr)
        return "<NULL>";
    std::string text(command);
    EXPECT_LE(text.size(), kPreviewStringSize - 1);
    std::free(command);
    return text;
}

struct preview_case {
    const char *label;
    // Rows are found by name, so the order of the pairs here has no effect on the string.
    std::vector<std::pair<const char *, const char *>> values; // setting name, file value
    // The text that the white-balance value is compared with when mode is not 1; in mode 1 it may
    // be NULL.
    const char *reference;
    int mode;
    const char *expected;
};

// GoogleTest finds PrintTo through the argument's type and then names a failing case by its label
// instead of dumping its bytes.
void PrintTo(const preview_case &c, std::ostream *os) {
    *os << c.label;
}

class PreviewString : public testing::TestWithParam<preview_case> {};

TEST_P(PreviewString, IsBuiltInTableOrder) {
    const preview_case &c = GetParam();
    parameter_table table;
    for (const auto &[name, value] : c.values)
        table.row(name).value = value;
    EXPECT_EQ(preview(table.rows, c.reference, c.mode), c.expected);
}

// A comma follows a row with a value whenever the next row has a key, even if no later row has a
// value; only man_iris, the last keyed row, goes without. In modes 0 and 2 white balance is
// compared with the reference: with "1" as reference, "0" gives "2A_WB_SAVE=1," and "1" writes no
// pair, yet its comma remains.
INSTANTIATE_TEST_SUITE_P(
    Preview, PreviewString,
    testing::Values(
        preview_case{"no_value", {}, "", 1, ""},
        // The daemon expects the comma that the next keyed row leaves.
        preview_case{"brightness_keeps_its_final_comma",
                     {{"brightness", "60"}},
                     "",
                     1,
                     "IMG_BRIGHTNESS=60,"},
        preview_case{"last_row_has_no_comma", {{"man_iris", "5"}}, "", 1, "2A_MAN_IRIS=5"},
        preview_case{"rows_between_add_nothing",
                     {{"whitebalance", "1"}, {"brightness", "60"}},
                     "",
                     1,
                     "IMG_BRIGHTNESS=60,2A_AWB_EN=1,"},
        preview_case{"first_and_last",
                     {{"man_iris", "5"}, {"brightness", "60"}},
                     "",
                     1,
                     "IMG_BRIGHTNESS=60,2A_MAN_IRIS=5"},
        preview_case{"values_as_they_stand",
                     {{"brightness", "a b,c=d\""}},
                     "",
                     1,
                     "IMG_BRIGHTNESS=a b,c=d\","},
        preview_case{"mode_1_never_reads_the_reference",
                     {{"whitebalance", "1"}},
                     nullptr,
                     1,
                     "2A_AWB_EN=1,"},
        preview_case{
            "save_rule_changed_white_balance", {{"whitebalance", "0"}}, "1", 0, "2A_WB_SAVE=1,"},
        preview_case{
            "save_rule_same_white_balance_leaves_its_comma", {{"whitebalance", "1"}}, "1", 0, ","},
        preview_case{"save_rule_between_others",
                     {{"brightness", "60"}, {"whitebalance", "1"}, {"man_iris", "5"}},
                     "1",
                     0,
                     "IMG_BRIGHTNESS=60,,2A_MAN_IRIS=5"},
        preview_case{
            "save_rule_in_any_mode_but_1", {{"whitebalance", "auto"}}, "1", 2, "2A_WB_SAVE=1,"},
        preview_case{
            "save_rule_other_rows_as_in_mode_1", {{"mirror", "1"}}, "1", 0, "IMG_MIRROR=1,"},
        preview_case{
            "all_25_settings",
            {{"brightness", "255"},    {"contrast", "255"},
             {"saturation", "255"},    {"sharpness", "255"},
             {"nf_level", "255"},      {"max_exposure", "4"},
             {"man_exposure", "12"},   {"max_gain", "6"},
             {"man_gain", "6"},        {"limit_upper", "4"},
             {"limit_lower", "4"},     {"blc", "8"},
             {"whitebalance", "1"},    {"autoexposure", "1"},
             {"autogaincontrol", "1"}, {"autoexposurelimit", "1"},
             {"deflicker", "60"},      {"nf_mode", "1"},
             {"mirror", "1"},          {"flip", "1"},
             {"dn_fps", "3"},          {"ext_wdr", "3"},
             {"env_pos", "1"},         {"autoiris", "1"},
             {"man_iris", "13"}},
            "",
            1,
            "IMG_BRIGHTNESS=255,IMG_CONTRAST=255,IMG_SATURATION=255,IMG_SHARPNESS=255,"
            "IMG_NF_LEVEL=255,2A_MAX_EXPOSURE=4,2A_MAN_EXPOSURE=12,2A_MAX_GAIN=6,2A_MAN_GAIN=6,"
            "2A_LIMIT_UPPER=4,2A_LIMIT_LOWER=4,EXT_BLC=8,2A_AWB_EN=1,2A_AEC_EN=1,2A_AGC_EN=1,"
            "2A_AEL_EN=1,2A_DEFLICKER=60,IMG_NF_MODE=1,IMG_MIRROR=1,IMG_FLIP=1,DN_FPS=3,"
            "EXT_WDR=3,ENV_POS=1,2A_AIC_EN=1,2A_MAN_IRIS=13"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(Preview, SuppliedSettingsOfARequestUnderTheirFileKeys) {
    parameter_table table;
    table.supply("whitebalance", "auto");
    table.supply("brightness", "60");
    // The appended rows have values but no conf_key and stand behind the registered ones, so
    // neither name shows up in the string.
    add_input_cgi_bean(table.rows, "preview", "1");
    add_input_cgi_bean(table.rows, "reset", "0");
    passing_key_value(table.rows, key_value, 1);
    EXPECT_EQ(preview(table.rows, "", 1), "IMG_BRIGHTNESS=60,2A_AWB_EN=1,");
}

TEST(Preview, WalkEndsAtTheFirstRowWithoutAKey) {
    // Rows are taken while they have a key, whatever their name.
    parameter_row rows[4]{};
    rows[0].conf_key = "A";
    rows[0].value = "1";
    rows[1].conf_key = "B";
    rows[1].value = "2";
    rows[3].conf_key = "C";
    rows[3].value = "3";
    EXPECT_EQ(preview(rows, "", 1), "A=1,B=2");
    parameter_row empty[1]{};
    EXPECT_EQ(preview(empty, "", 1), "");
}

// The string has room for kPreviewStringSize - 1 characters; a brightness value this long fills
// it to the last one.
constexpr std::string_view kBrightnessKey = "IMG_BRIGHTNESS=";
// The key with its equals sign is 15 characters long, so under the 511-character limit the value
// may have 511 - 15 = 496.
constexpr std::size_t kRoomFilled = kPreviewStringSize - 1 - kBrightnessKey.size();

TEST(Preview, PiecesThatPassTheLimitEndTheWalk) {
    struct row {
        const char *label;
        std::size_t brightness_length;
        std::size_t contrast_length; // 0: contrast not supplied
        std::string expected;
    };
    const std::string prefix(kBrightnessKey);
    // Traced with 496 as kRoomFilled: 496 gives a pair of 511 characters and no room for the
    // comma; 497 gives 512, so nothing is written; 495 gives 510 and the comma makes 511. In the
    // last row "IMG_BRIGHTNESS=bb," takes 18, and contrast would add 13 + 490, past the limit.
    const row rows[] = {
        {"pair_fills_the_room_its_comma_does_not_fit", kRoomFilled, 1,
         prefix + std::string(kRoomFilled, 'b')},
        {"pair_one_past_the_room", kRoomFilled + 1, 1, ""},
        {"pair_and_comma_fill_the_room", kRoomFilled - 1, 1,
         prefix + std::string(kRoomFilled - 1, 'b') + ","},
        {"later_pair_too_long_keeps_what_stood_before", 2, kRoomFilled - 6, prefix + "bb,"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        parameter_table table;
        std::string brightness(r.brightness_length, 'b');
        std::string contrast(r.contrast_length, 'c');
        table.row("brightness").value = brightness.c_str();
        if (r.contrast_length > 0)
            table.row("contrast").value = contrast.c_str();
        // Short enough to fit behind "IMG_BRIGHTNESS=bb,", so its absence shows that a piece that
        // is too long ends the walk and is not just skipped.
        table.row("saturation").value = "5";
        EXPECT_EQ(preview(table.rows, "", 1), r.expected);
    }
}

} // namespace
