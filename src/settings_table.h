// The image settings the program knows, one row each, in report order: the web name that the page
// sends and the report prints, the key in the settings file, what the update mode accepts (an
// integer range, or words) and, for words, the file value each is stored as.
//
// These rows are the one source of every setting's name, key, words and range. All the rest is
// made from them at compile time and costs no work at run time: the name table `key`, the
// translation table `key_value`, the word lists and ranges of the update mode's checks, the
// settings that the request modes treat apart (named by their role, never by a second copy of
// their name), and the page's schema (tools/settings-schema). A setting is one row, so it cannot
// be registered in part; a word list ends where its row's words end.
//
// sensor.cgi reads the rows only at compile time and keeps only what is made from them, with
// indexes where it can: every pointer in a table is a relocation the loader makes in every
// request. The schema tool and the tests read the rows themselves.
#pragma once

#include <cstddef>
#include <iterator>
#include <span>

#include "parameter_table.h"
#include "translation.h"

struct setting_word {
    const char *web;  // as the request sends it and the report prints it
    const char *file; // as the settings file stores it; NULL: stored as the web word itself
};

// What the request modes do with a setting beyond checking, storing and reporting it.
enum class setting_role {
    plain,
    // A save or preview that asks for a level of it waits, on a type-2 sensor, until the live
    // image state holds that level under the same key.
    settles,
    // A reset reports its stored value, not the factory one.
    kept_on_reset,
    // Outside preview mode 1 a changed value is sent as the daemon's own save command.
    saved_by_daemon,
};

// The element of the ONVIF Imaging service's ImagingSettings20 a setting is (onvif.cgi), in the
// schema's order; the service holds the element names and their ONVIF words. A setting without one
// stays with the page.
enum class imaging_element {
    none,
    // BacklightCompensation: Mode OFF at the range's lower bound, else ON, with Level the value.
    backlight_compensation,
    brightness,
    color_saturation,
    contrast,
    // Exposure/Mode: the row's first word is MANUAL, its second AUTO.
    exposure_mode,
    max_exposure_time,
    max_gain,
    exposure_time,
    gain,
    iris,
    sharpness,
    // WideDynamicRange: Mode OFF for the row's first word, else ON, with Level the word's file
    // value.
    wide_dynamic_range,
    // WhiteBalance/Mode: the row's first word is MANUAL, its second AUTO.
    white_balance_mode,
    // Extension/Extension/Extension/NoiseReduction/Level.
    noise_reduction_level,
};

struct setting {
    const char *web_name;
    const char *conf_key;
    check_kind check;                    // kCheckRange or kCheckWords
    int range[2];                        // kCheckRange: the lower bound, then the upper bound
    std::span<const setting_word> words; // kCheckWords: in the order the page offers them
    setting_role role;
    imaging_element imaging;
};

constexpr setting number_setting(const char *web_name, const char *conf_key, int low, int high,
                                 imaging_element imaging = imaging_element::none) {
    return {web_name, conf_key, kCheckRange, {low, high}, {}, setting_role::plain, imaging};
}

constexpr setting word_setting(const char *web_name, const char *conf_key,
                               std::span<const setting_word> words,
                               setting_role role = setting_role::plain,
                               imaging_element imaging = imaging_element::none) {
    return {web_name, conf_key, kCheckWords, {0, 0}, words, role, imaging};
}

// Word sets; settings with the same words share one.
inline constexpr setting_word kDisabledAuto[] = {{"disabled", "0"}, {"auto", "1"}};
inline constexpr setting_word kNoYes[] = {{"no", "0"}, {"yes", "1"}};
inline constexpr setting_word kManualAuto[] = {{"manual", "0"}, {"auto", "1"}};
inline constexpr setting_word kOffOn[] = {{"off", "0"}, {"on", "1"}};
inline constexpr setting_word kWdrLevels[] = {
    {"disable", "0"}, {"low", "1"}, {"medium", "2"}, {"high", "3"}};
inline constexpr setting_word kIndoorOutdoor[] = {{"indoor", "0"}, {"outdoor", "1"}};
// The mains frequency in hertz: the one word setting stored as its own word.
inline constexpr setting_word kMainsHertz[] = {{"50", nullptr}, {"60", nullptr}};

inline constexpr setting kSettings[] = {
    number_setting("brightness", "IMG_BRIGHTNESS", 0, 255, imaging_element::brightness),
    number_setting("contrast", "IMG_CONTRAST", 0, 255, imaging_element::contrast),
    number_setting("saturation", "IMG_SATURATION", 0, 255, imaging_element::color_saturation),
    number_setting("sharpness", "IMG_SHARPNESS", 0, 255, imaging_element::sharpness),
    number_setting("nf_level", "IMG_NF_LEVEL", 0, 255, imaging_element::noise_reduction_level),
    number_setting("max_exposure", "2A_MAX_EXPOSURE", 0, 4, imaging_element::max_exposure_time),
    number_setting("man_exposure", "2A_MAN_EXPOSURE", 0, 12, imaging_element::exposure_time),
    number_setting("max_gain", "2A_MAX_GAIN", 0, 6, imaging_element::max_gain),
    number_setting("man_gain", "2A_MAN_GAIN", 0, 6, imaging_element::gain),
    number_setting("limit_upper", "2A_LIMIT_UPPER", 0, 4),
    number_setting("limit_lower", "2A_LIMIT_LOWER", 0, 4),
    number_setting("blc", "EXT_BLC", 0, 8, imaging_element::backlight_compensation),
    word_setting("whitebalance", "2A_AWB_EN", kDisabledAuto, setting_role::saved_by_daemon,
                 imaging_element::white_balance_mode),
    word_setting("autoexposure", "2A_AEC_EN", kNoYes, setting_role::plain,
                 imaging_element::exposure_mode),
    word_setting("autogaincontrol", "2A_AGC_EN", kNoYes),
    word_setting("autoexposurelimit", "2A_AEL_EN", kNoYes),
    word_setting("deflicker", "2A_DEFLICKER", kMainsHertz, setting_role::kept_on_reset),
    word_setting("nf_mode", "IMG_NF_MODE", kManualAuto),
    word_setting("mirror", "IMG_MIRROR", kOffOn),
    word_setting("flip", "IMG_FLIP", kOffOn),
    number_setting("dn_fps", "DN_FPS", 0, 3),
    word_setting("ext_wdr", "EXT_WDR", kWdrLevels, setting_role::settles,
                 imaging_element::wide_dynamic_range),
    word_setting("env_pos", "ENV_POS", kIndoorOutdoor),
    word_setting("autoiris", "2A_AIC_EN", kNoYes),
    number_setting("man_iris", "2A_MAN_IRIS", 0, 13, imaging_element::iris),
};

// Whether the setting's words are stored as file values of their own (translated), rather than
// as they are sent; a word set is one or the other.
constexpr bool translated(const setting &row) {
    return row.check == kCheckWords && !row.words.empty() && row.words[0].file != nullptr;
}

inline constexpr int kRegisteredSettings = static_cast<int>(std::size(kSettings));
static_assert(kRegisteredSettings + 1 < static_cast<int>(kParameterTableRows),
              "the parameter table keeps room for appended names and an empty last row");

// --- what is made from the rows ---

namespace settings_detail {

inline constexpr std::size_t kRows = std::size(kSettings);

// A C array inside a value, so that a constexpr function can return a whole table.
template <typename T, std::size_t N> struct table_of { T rows[N]; };

constexpr bool well_formed(const setting &row) {
    if (row.check == kCheckRange)
        return row.words.empty();
    if (row.check != kCheckWords || row.words.empty() || row.words.size() > kTranslationWords)
        return false;
    for (const setting_word &word : row.words) {
        if (word.web == nullptr || (word.file != nullptr) != translated(row))
            return false;
    }
    return true;
}

constexpr bool all_well_formed() {
    for (const setting &row : kSettings) {
        if (row.web_name == nullptr || row.conf_key == nullptr || !well_formed(row))
            return false;
    }
    return true;
}
static_assert(all_well_formed(), "every row is a range or one to ten words, all stored alike");

constexpr std::size_t count_translated() {
    std::size_t count = 0;
    for (const setting &row : kSettings)
        count += translated(row) ? 1 : 0;
    return count;
}

// Slots of all word lists of the checks, each list ended by its NULL.
constexpr std::size_t count_word_slots() {
    std::size_t slots = 0;
    for (const setting &row : kSettings)
        slots += row.check == kCheckWords ? row.words.size() + 1 : 0;
    return slots;
}

// The one row whose field holds the value: kRows when none or several do.
template <typename Field> constexpr std::size_t row_with(Field setting::*field, Field value) {
    std::size_t found = kRows;
    std::size_t count = 0;
    for (std::size_t i = 0; i < kRows; ++i) {
        if (kSettings[i].*field == value) {
            found = i;
            ++count;
        }
    }
    return count == 1 ? found : kRows;
}
// The row that has the role, or that is the ONVIF element.
constexpr std::size_t row_with(setting_role role) {
    return row_with(&setting::role, role);
}
constexpr std::size_t row_with(imaging_element element) {
    return row_with(&setting::imaging, element);
}
static_assert(row_with(setting_role::settles) < kRows &&
                  row_with(setting_role::kept_on_reset) < kRows &&
                  row_with(setting_role::saved_by_daemon) < kRows,
              "each role the request modes know is held by exactly one row");

constexpr table_of<key_pair, kRows + 1> make_key() {
    table_of<key_pair, kRows + 1> table{};
    for (std::size_t i = 0; i < kRows; ++i)
        table.rows[i] = {kSettings[i].web_name, kSettings[i].conf_key};
    return table;
}

constexpr table_of<key_value_entry, count_translated() + 1> make_key_value() {
    table_of<key_value_entry, count_translated() + 1> table{};
    std::size_t entry = 0;
    for (const setting &row : kSettings) {
        if (!translated(row))
            continue;
        table.rows[entry].name = row.web_name;
        for (std::size_t slot = 0; slot < row.words.size(); ++slot) {
            table.rows[entry].web_words[slot] = row.words[slot].web;
            table.rows[entry].conf_words[slot] = row.words[slot].file;
        }
        ++entry;
    }
    return table;
}

constexpr table_of<const char *, count_word_slots()> make_word_lists() {
    table_of<const char *, count_word_slots()> lists{};
    std::size_t slot = 0;
    for (const setting &row : kSettings) {
        if (row.check != kCheckWords)
            continue;
        for (const setting_word &word : row.words)
            lists.rows[slot++] = word.web;
        lists.rows[slot++] = nullptr;
    }
    return lists;
}

struct bounds {
    int pair[2];
};

constexpr table_of<bounds, kRows> make_ranges() {
    table_of<bounds, kRows> ranges{};
    for (std::size_t i = 0; i < kRows; ++i)
        ranges.rows[i] = {{kSettings[i].range[0], kSettings[i].range[1]}};
    return ranges;
}

inline constexpr table_of<key_pair, kRows + 1> kKey = make_key();
inline constexpr table_of<key_value_entry, count_translated() + 1> kKeyValue = make_key_value();
inline constexpr table_of<const char *, count_word_slots()> kWordLists = make_word_lists();
inline constexpr table_of<bounds, kRows> kRanges = make_ranges();

// What the update mode registers for one row: the kind of its check and, for words, where the
// row's list starts in kWordLists. An index rather than a pointer: every pointer in a table costs
// the loader a relocation in every request, the report's included.
struct update_check {
    check_kind kind;
    std::size_t first_word;
};

constexpr table_of<update_check, kRows> make_update_checks() {
    table_of<update_check, kRows> checks{};
    std::size_t slot = 0;
    for (std::size_t i = 0; i < kRows; ++i) {
        checks.rows[i] = {kSettings[i].check, slot};
        if (kSettings[i].check == kCheckWords)
            slot += kSettings[i].words.size() + 1;
    }
    return checks;
}

inline constexpr table_of<update_check, kRows> kUpdateChecks = make_update_checks();

// The record of the row in key_value.
constexpr std::size_t translation_of(std::size_t row) {
    std::size_t entry = 0;
    for (std::size_t i = 0; i < row; ++i)
        entry += translated(kSettings[i]) ? 1 : 0;
    return translated(kSettings[row]) ? entry : count_translated();
}

} // namespace settings_detail

// The registered settings in report order, ended by a NULL pair.
inline constexpr const key_pair (&key)[settings_detail::kRows + 1] = settings_detail::kKey.rows;
// Web words and file values of the translated settings, in report order, ended by a NULL name.
inline constexpr const key_value_entry (&key_value)[settings_detail::count_translated() + 1] =
    settings_detail::kKeyValue.rows;
// The kind of the update mode's check of the registered setting in this row.
inline check_kind update_check_kind(std::size_t row) {
    return settings_detail::kUpdateChecks.rows[row].kind;
}
// Its data: the range pair, or the row's words ended by a NULL pointer.
inline const void *update_check_data(std::size_t row) {
    const settings_detail::update_check &check = settings_detail::kUpdateChecks.rows[row];
    if (check.kind == kCheckWords)
        return &settings_detail::kWordLists.rows[check.first_word];
    return settings_detail::kRanges.rows[row].pair;
}

// The settings the request modes treat apart.
inline constexpr const setting &kSettleSetting =
    kSettings[settings_detail::row_with(setting_role::settles)];
inline constexpr const setting &kResetKeepsSetting =
    kSettings[settings_detail::row_with(setting_role::kept_on_reset)];
inline constexpr const setting &kWhiteBalanceSetting =
    kSettings[settings_detail::row_with(setting_role::saved_by_daemon)];
static_assert(translated(kSettleSetting),
              "a requested WDR level is the file value of the word received");
// The levels of the settling setting as key_value holds them.
inline constexpr const key_value_entry &kSettleLevels =
    key_value[settings_detail::translation_of(settings_detail::row_with(setting_role::settles))];
