// The ONVIF side of the mapping between ImagingSettings20 and the settings table: each
// imaging_element's place in ImagingSettings20 and ImagingOptions20, the form its value takes and
// its ONVIF words. The settings side (names, keys, ranges and words) is the settings table's
// alone: a slot finds its row by the element (settings_table.h's row_with) and its bounds by the
// row's range (checks.h's range_of), and a compile-time check holds every element to one slot of
// a form its row can carry.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <string_view>

#include "checks.h"
#include "settings_table.h"
#include "text.h"

// How an element carries its setting's value.
enum class element_form {
    number,      // a float element in the setting's own steps
    flag_number, // the same, whose options say only that the element exists (NoiseReduction)
    manual_auto, // a mode: MANUAL for the row's first word, AUTO for its second
    // Mode and Level of a range setting: OFF at the lower bound, else ON; Level the value
    level_switch,
    // Mode and Level of a word setting: OFF for the first word, else ON; Level its file value
    leveled_words,
};

// Room for a group path (the noise reduction's options, the longest, have 51 bytes) and for an
// element's name (BacklightCompensation, 21).
inline constexpr std::size_t kLongestGroup = 52;
inline constexpr std::size_t kLongestElement = 24;

struct imaging_slot {
    imaging_element element;
    element_form form;
    // The elements around it in ImagingSettings20, '/' between; the element itself; the elements
    // around it in ImagingOptions20.
    fixed_text<kLongestGroup> group;
    fixed_text<kLongestElement> name;
    fixed_text<kLongestGroup> options_group;
};

inline constexpr char kNoiseGroup[] = "Extension/Extension/Extension/NoiseReduction";
inline constexpr char kNoiseOptionsGroup[] = "Extension/Extension/Extension/NoiseReductionOptions";

// In the schema's order, which both ImagingSettings20 and ImagingOptions20 keep.
inline constexpr imaging_slot kSlots[] = {
    {imaging_element::backlight_compensation, element_form::level_switch, "",
     "BacklightCompensation", ""},
    {imaging_element::brightness, element_form::number, "", "Brightness", ""},
    {imaging_element::color_saturation, element_form::number, "", "ColorSaturation", ""},
    {imaging_element::contrast, element_form::number, "", "Contrast", ""},
    {imaging_element::exposure_mode, element_form::manual_auto, "Exposure", "Mode", "Exposure"},
    {imaging_element::max_exposure_time, element_form::number, "Exposure", "MaxExposureTime",
     "Exposure"},
    {imaging_element::max_gain, element_form::number, "Exposure", "MaxGain", "Exposure"},
    {imaging_element::exposure_time, element_form::number, "Exposure", "ExposureTime", "Exposure"},
    {imaging_element::gain, element_form::number, "Exposure", "Gain", "Exposure"},
    {imaging_element::iris, element_form::number, "Exposure", "Iris", "Exposure"},
    {imaging_element::sharpness, element_form::number, "", "Sharpness", ""},
    {imaging_element::wide_dynamic_range, element_form::leveled_words, "", "WideDynamicRange", ""},
    {imaging_element::white_balance_mode, element_form::manual_auto, "WhiteBalance", "Mode",
     "WhiteBalance"},
    {imaging_element::noise_reduction_level, element_form::flag_number, kNoiseGroup, "Level",
     kNoiseOptionsGroup},
};

inline constexpr std::string_view kManualAutoWords[] = {"MANUAL", "AUTO"};
inline constexpr std::string_view kOff = "OFF";
inline constexpr std::string_view kOn = "ON";

// The settings row of a slot.
constexpr std::size_t row_of(const imaging_slot &slot) {
    return settings_detail::row_with(slot.element);
}
constexpr const setting &setting_of(const imaging_slot &slot) {
    return kSettings[row_of(slot)];
}
// What a range row accepts, lower bound first.
constexpr accepted_range bounds_of(const setting &row) {
    return range_of(row.range[0], row.range[1]);
}

namespace mapping_detail {

constexpr bool slot_fits_row(const imaging_slot &slot) {
    if (row_of(slot) >= settings_detail::kRows)
        return false;
    const setting &s = setting_of(slot);
    switch (slot.form) {
    case element_form::number:
    case element_form::flag_number:
    case element_form::level_switch:
        return s.check == kCheckRange;
    case element_form::manual_auto:
        return s.check == kCheckWords && s.words.size() == std::size(kManualAutoWords);
    case element_form::leveled_words:
        return translated(s) && s.words.size() >= 2;
    }
    return false;
}

constexpr bool every_element_has_one_slot() {
    for (const setting &row : kSettings) {
        if (row.imaging == imaging_element::none)
            continue;
        std::size_t slots = 0;
        for (const imaging_slot &slot : kSlots)
            slots += slot.element == row.imaging ? 1 : 0;
        if (slots != 1)
            return false;
    }
    for (const imaging_slot &slot : kSlots) {
        if (!slot_fits_row(slot))
            return false;
    }
    return true;
}
static_assert(every_element_has_one_slot(),
              "each imaging element is one row's, of the form its slot reads");

} // namespace mapping_detail

// Each slot's row of the settings table, found when compiling: walked for at run time, the rows
// cost about a fifth of writing the settings, and kSettings would be kept for the walk.
inline constexpr std::array<std::size_t, std::size(kSlots)> kSlotRows = [] {
    std::array<std::size_t, std::size(kSlots)> rows{};
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i] = row_of(kSlots[i]);
    return rows;
}();
// The row of one of kSlots.
inline std::size_t slot_row(const imaging_slot &slot) {
    return kSlotRows[static_cast<std::size_t>(&slot - kSlots)];
}

// A row's words at run time: where its web words start in the update mode's word lists and how
// many there are, and its entry in key_value (count_translated() where it has none). onvif.cgi
// reads a row at run time through these and the other tables the core makes of the rows, never
// through kSettings and its word sets: every pointer in those would be one more relocation that
// the dynamic loader makes at every start.
struct row_words {
    std::size_t first;
    std::size_t count;
    std::size_t entry;
};

inline constexpr auto kRowWords = [] {
    settings_detail::table_of<row_words, settings_detail::kRows> words{};
    for (std::size_t i = 0; i < settings_detail::kRows; ++i)
        words.rows[i] = {settings_detail::kUpdateChecks.rows[i].first_word,
                         kSettings[i].check == kCheckWords ? kSettings[i].words.size() : 0,
                         settings_detail::translation_of(i)};
    return words;
}();

// The web name of a row.
inline const char *web_name_of(std::size_t row) {
    return key[row].web_name;
}
// What a range row accepts, lower bound first.
inline accepted_range bounds_at(std::size_t row) {
    const settings_detail::bounds &range = settings_detail::kRanges.rows[row];
    return range_of(range.pair[0], range.pair[1]);
}
// How many words a word row has.
inline std::size_t word_count(std::size_t row) {
    return kRowWords.rows[row].count;
}
// A row's web word, as the update mode receives it.
inline const char *web_word(std::size_t row, std::size_t index) {
    return settings_detail::kWordLists.rows[kRowWords.rows[row].first + index];
}

// A stored text that is a decimal integer, as the settings file holds numbers.
bool stored_integer(const char *text, long &value);
// The slot of a word as the row lists it, or -1.
int word_index(std::size_t row, const char *web);
// The file value of a translated row's word as a number.
long word_level(std::size_t row, std::size_t index);
// The slot of an element in a group of ImagingSettings20, or NULL.
const imaging_slot *slot_at(std::string_view group, std::string_view name);
// Whether the group path is a slot's group or leads to one.
bool known_group(std::string_view path);
// The slots' own text of a group path, which outlives the caller's buffer.
std::string_view kept_group(std::string_view path);
