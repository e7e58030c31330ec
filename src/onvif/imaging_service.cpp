// The Imaging service (see imaging_service.h). The ONVIF side of the mapping lives here: each
// imaging_element's place in ImagingSettings20 and ImagingOptions20 and its ONVIF words; the
// settings side (names, keys, ranges and words) is the settings table's alone.
#include "imaging_service.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "cgi_input.h"
#include "parameter_table.h"
#include "request_bounds.h"
#include "update.h"
#include "settings_lines.h"
#include "settings_table.h"
#include "settings_text.h"
#include "text.h"
#include "translation.h"

namespace {

constexpr std::string_view kTt = kOnvifSchemaNamespace;
constexpr std::string_view kTimg = kImagingNamespace;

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

struct imaging_slot {
    imaging_element element;
    element_form form;
    std::string_view group;         // the elements around it in ImagingSettings20, '/' between
    std::string_view name;          // the element itself
    std::string_view options_group; // the same in ImagingOptions20
};

constexpr std::string_view kNoiseGroup = "Extension/Extension/Extension/NoiseReduction";
constexpr std::string_view kNoiseOptionsGroup =
    "Extension/Extension/Extension/NoiseReductionOptions";

// In the schema's order, which both ImagingSettings20 and ImagingOptions20 keep.
constexpr imaging_slot kSlots[] = {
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

constexpr std::string_view kManualAutoWords[] = {"MANUAL", "AUTO"};
constexpr std::string_view kOff = "OFF";
constexpr std::string_view kOn = "ON";

constexpr std::size_t kNoRow = settings_detail::kRows;

constexpr std::size_t row_of(imaging_element element) {
    std::size_t found = kNoRow;
    std::size_t count = 0;
    for (std::size_t i = 0; i < settings_detail::kRows; ++i) {
        if (kSettings[i].imaging == element) {
            found = i;
            ++count;
        }
    }
    return count == 1 ? found : kNoRow;
}

constexpr bool slot_fits_row(const imaging_slot &slot) {
    std::size_t row = row_of(slot.element);
    if (row == kNoRow)
        return false;
    const setting &s = kSettings[row];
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

// The bounds of a range row, lower first whatever order the row gives them in.
int low_of(const setting &row) {
    return row.range[0] < row.range[1] ? row.range[0] : row.range[1];
}
int high_of(const setting &row) {
    return row.range[0] < row.range[1] ? row.range[1] : row.range[0];
}

// A stored text that is a decimal integer, as the settings file holds numbers.
bool stored_integer(const char *text, long &value) {
    if (text == nullptr)
        return false;
    const char *c = text;
    if (*c == '-')
        ++c;
    if (*c == '\0' || std::strlen(c) > 9)
        return false;
    for (const char *d = c; *d != '\0'; ++d) {
        if (*d < '0' || *d > '9')
            return false;
    }
    value = std::strtol(text, nullptr, 10);
    return true;
}

// The slot of a word as the row lists it, or -1.
int word_index(const setting &row, const char *web) {
    if (web == nullptr)
        return -1;
    for (std::size_t i = 0; i < row.words.size(); ++i) {
        if (std::strcmp(row.words[i].web, web) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

// The file value of a translated word as a number.
long word_level(const setting &row, std::size_t index) {
    return std::strtol(row.words[index].file, nullptr, 10);
}

// Opens and closes the groups around the elements as the slots go by.
class group_writer {
  public:
    explicit group_writer(answer_text &out) : out_(out) {}
    void enter(std::string_view group) {
        if (group == open_)
            return;
        leave();
        for (std::string_view rest = group; !rest.empty();) {
            std::size_t cut = rest.find('/');
            std::string_view name = slice(rest, 0, cut);
            out_.raw("<tt:").raw(name).raw(">");
            rest = cut == std::string_view::npos ? std::string_view{} : slice(rest, cut + 1);
        }
        open_ = group;
    }
    void leave() {
        for (std::string_view rest = open_; !rest.empty();) {
            std::size_t cut = rest.rfind('/');
            std::string_view name = cut == std::string_view::npos ? rest : slice(rest, cut + 1);
            out_.raw("</tt:").raw(name).raw(">");
            rest = cut == std::string_view::npos ? std::string_view{} : slice(rest, 0, cut);
        }
        open_ = {};
    }

  private:
    answer_text &out_;
    std::string_view open_;
};

void open_tag(answer_text &out, std::string_view name) {
    out.raw("<tt:").raw(name).raw(">");
}
void close_tag(answer_text &out, std::string_view name) {
    out.raw("</tt:").raw(name).raw(">");
}
void number_element(answer_text &out, std::string_view name, long value) {
    open_tag(out, name);
    out.number(value);
    close_tag(out, name);
}
void word_element(answer_text &out, std::string_view name, std::string_view word) {
    open_tag(out, name);
    out.raw(word);
    close_tag(out, name);
}
void range_element(answer_text &out, std::string_view name, long low, long high) {
    open_tag(out, name);
    number_element(out, "Min", low);
    number_element(out, "Max", high);
    close_tag(out, name);
}

// --- faults ---

constexpr soap_fault kNoSource = {fault_code::sender, "ter:InvalidArgVal", "ter:NoSource",
                                  "The requested video source does not exist", 0};
constexpr soap_fault kNoFocus = {fault_code::receiver, "ter:ActionNotSupported",
                                 "ter:NoImagingForSource",
                                 "The camera has no focus motor to move or stop", 0};
constexpr soap_fault kNoPresets = {fault_code::receiver, "ter:ActionNotSupported", nullptr,
                                   "The camera has no imaging presets", 0};
constexpr soap_fault kUnreadable = {fault_code::receiver, "ter:Action", nullptr,
                                    "The stored settings could not be read", 0};
constexpr soap_fault kBusy = {fault_code::receiver, "ter:Action", nullptr,
                              "The camera is busy focusing; nothing changed", 0};
constexpr soap_fault kBadPersistence = {fault_code::sender, "ter:InvalidArgVal", nullptr,
                                        "ForcePersistence must be true or false", 0};

// The reason of a fault said exactly: a refusal of the settings, or why a change did not go
// through.
char fault_reason[256];

[[gnu::format(printf, 1, 2)]] soap_fault settings_invalid(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(fault_reason, sizeof fault_reason, format, arguments);
    va_end(arguments);
    return {fault_code::sender, "ter:InvalidArgVal", "ter:SettingsInvalid", fault_reason, 0};
}

// The receiver fault of a change that did not go through, with the reason said exactly: not
// stored and why, or made but the image daemon not told and why.
[[gnu::format(printf, 1, 2)]] soap_fault change_failed(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(fault_reason, sizeof fault_reason, format, arguments);
    va_end(arguments);
    return {fault_code::receiver, "ter:Action", nullptr, fault_reason, 0};
}

// The request's VideoSourceToken names the camera's one video source.
bool right_source(const soap_document &request) {
    std::size_t token = request.child(request.operation(), kTimg, "VideoSourceToken");
    return token != kNoElement && trimmed(request.at(token).text) == kVideoSourceToken;
}

// The stored settings with web words, as sensor.cgi's report gives them; false when the file
// cannot be read.
bool read_stored(parameter_row *table) {
    return read_stored_report(table) == status::ok;
}

// Why a save did not store, in the client's words.
const char *cause_of(status result) {
    switch (result) {
    case status::no_memory:
        return "the camera ran out of memory";
    case status::cannot_open:
    case status::read_failed:
        return "the settings file could not be read whole";
    case status::cannot_write:
        return "the settings file may not be written";
    case status::rename_failed:
        return "the new settings file could not take the old one's place";
    default:
        return "writing the settings file failed";
    }
}

const char *step_of(trigger_step step) {
    switch (step) {
    case trigger_step::creating_socket:
        return "no socket could be made";
    case trigger_step::connecting:
        return "no connection";
    case trigger_step::sending:
    case trigger_step::none:
        break;
    }
    return "the message could not be sent";
}

const char *refusal_of(refusal_reason reason) {
    switch (reason) {
    case refusal_reason::not_a_word:
        return "not one of its words";
    case refusal_reason::not_a_number:
        return "not a number";
    case refusal_reason::out_of_range:
        return "out of its range";
    case refusal_reason::nothing_checked:
    case refusal_reason::not_valid:
        break;
    }
    return "not valid";
}

// The fault of an update that did not go through; each outcome has its own.
soap_fault fault_of(const update_outcome &outcome) {
    switch (outcome.result) {
    case status::busy:
        return kBusy;
    case status::refused:
        if (outcome.refusal.row == nullptr)
            return settings_invalid("No setting of the request could be checked");
        return settings_invalid("%s is refused: %s", outcome.refusal.row->name,
                                refusal_of(outcome.refusal.reason));
    case status::not_told: {
        const trigger_exchange &last = outcome.exchanges[outcome.exchange_count - 1];
        return change_failed("%s: %s (%s)",
                             outcome.previewed
                                 ? "The preview could not be sent to the image daemon"
                                 : "The settings were stored, but the image daemon was not told",
                             step_of(last.failed), std::strerror(last.error));
    }
    default:
        if (outcome.previewed)
            return change_failed("The preview could not be made: %s; nothing changed",
                                 cause_of(outcome.result));
        return change_failed("The settings could not be stored: %s", cause_of(outcome.result));
    }
}

// --- GetImagingSettings ---

void write_setting(answer_text &out, const imaging_slot &slot, const setting &row,
                   const char *stored) {
    long value = 0;
    switch (slot.form) {
    case element_form::number:
    case element_form::flag_number:
        if (stored_integer(stored, value))
            number_element(out, slot.name, value);
        break;
    case element_form::manual_auto: {
        int index = word_index(row, stored);
        if (index >= 0)
            word_element(out, slot.name, kManualAutoWords[index]);
        break;
    }
    case element_form::level_switch:
        if (stored_integer(stored, value)) {
            open_tag(out, slot.name);
            word_element(out, "Mode", value == low_of(row) ? kOff : kOn);
            number_element(out, "Level", value);
            close_tag(out, slot.name);
        }
        break;
    case element_form::leveled_words: {
        int index = word_index(row, stored);
        if (index < 0)
            break;
        open_tag(out, slot.name);
        word_element(out, "Mode", index == 0 ? kOff : kOn);
        if (index > 0)
            number_element(out, "Level", word_level(row, static_cast<std::size_t>(index)));
        close_tag(out, slot.name);
        break;
    }
    }
}

void get_imaging_settings(const soap_document &request, soap_response &response,
                          const requester &) {
    if (!right_source(request))
        return response.send_fault(kNoSource);
    parameter_row table[kParameterTableRows] = {};
    if (!read_stored(table))
        return response.send_fault(kUnreadable);
    answer_text &out = response.body();
    out.raw("<timg:GetImagingSettingsResponse><timg:ImagingSettings>");
    group_writer groups(out);
    for (const imaging_slot &slot : kSlots) {
        std::size_t row = row_of(slot.element);
        groups.enter(slot.group);
        write_setting(out, slot, kSettings[row], table[row].report_value);
    }
    groups.leave();
    out.raw("</timg:ImagingSettings></timg:GetImagingSettingsResponse>");
    response.send_ok();
}

// --- GetOptions ---

void write_options(answer_text &out, const imaging_slot &slot, const setting &row) {
    switch (slot.form) {
    case element_form::number:
        range_element(out, slot.name, low_of(row), high_of(row));
        break;
    case element_form::flag_number:
        word_element(out, slot.name, "true");
        break;
    case element_form::manual_auto:
        for (std::string_view word : kManualAutoWords)
            word_element(out, "Mode", word);
        break;
    case element_form::level_switch:
        open_tag(out, slot.name);
        word_element(out, "Mode", kOff);
        word_element(out, "Mode", kOn);
        range_element(out, "Level", low_of(row), high_of(row));
        close_tag(out, slot.name);
        break;
    case element_form::leveled_words: {
        long low = word_level(row, 1);
        long high = low;
        for (std::size_t i = 1; i < row.words.size(); ++i) {
            long level = word_level(row, i);
            low = level < low ? level : low;
            high = level > high ? level : high;
        }
        open_tag(out, slot.name);
        word_element(out, "Mode", kOff);
        word_element(out, "Mode", kOn);
        range_element(out, "Level", low, high);
        close_tag(out, slot.name);
        break;
    }
    }
}

void get_options(const soap_document &request, soap_response &response, const requester &) {
    if (!right_source(request))
        return response.send_fault(kNoSource);
    answer_text &out = response.body();
    out.raw("<timg:GetOptionsResponse><timg:ImagingOptions>");
    group_writer groups(out);
    for (const imaging_slot &slot : kSlots) {
        groups.enter(slot.options_group);
        write_options(out, slot, kSettings[row_of(slot.element)]);
    }
    groups.leave();
    out.raw("</timg:ImagingOptions></timg:GetOptionsResponse>");
    response.send_ok();
}

// --- SetImagingSettings ---

// A received xs:float that is a whole number within the row's range.
bool whole_number(std::string_view text, const setting &row, int &value) {
    text = trimmed(text);
    // The lexical form of xs:float without INF and NaN, which no setting can be.
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        ++at;
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9')
        ++at, ++digits;
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at, ++digits;
    }
    if (digits == 0)
        return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-'))
            ++at;
        std::size_t exponent_digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at, ++exponent_digits;
        if (exponent_digits == 0)
            return false;
    }
    constexpr std::size_t kLongestNumber = 64;
    if (at != text.size() || text.size() >= kLongestNumber)
        return false;
    char copy[kLongestNumber];
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    double number = std::strtod(copy, nullptr);
    // NaN and the infinities fail the range, so the cast below is always defined.
    if (!(number >= low_of(row) && number <= high_of(row)))
        return false;
    value = static_cast<int>(number);
    return value == number;
}

// What the request asks for, in web names and values as sensor.cgi receives them.
class settings_request {
  public:
    bool add(std::size_t row, const char *web_value) {
        for (std::size_t i = 0; i < count_; ++i) {
            if (rows_[i] == row)
                return false;
        }
        rows_[count_] = row;
        std::snprintf(values_[count_], sizeof values_[count_], "%s", web_value);
        ++count_;
        return true;
    }
    std::size_t size() const { return count_; }
    // The request's pairs merged into a fresh parameter table, as sensor.cgi's driver merges its
    // decoded request.
    void merge_into(parameter_row *table) {
        init_cgi_bean(table, kRegisteredSettings, key);
        cgi_var vars[settings_detail::kRows + 1] = {};
        for (std::size_t i = 0; i < count_; ++i)
            vars[i] = {const_cast<char *>(kSettings[rows_[i]].web_name), values_[i]};
        get_input_bean(vars, table);
    }

  private:
    std::size_t rows_[settings_detail::kRows] = {};
    char values_[settings_detail::kRows][kValueStringSize] = {};
    std::size_t count_ = 0;
};

const imaging_slot *slot_at(std::string_view group, std::string_view name) {
    for (const imaging_slot &slot : kSlots) {
        if (slot.group == group && slot.name == name)
            return &slot;
    }
    return nullptr;
}

// One reader of the ImagingSettings element; the first refusal ends it.
class settings_reader {
  public:
    settings_reader(const soap_document &request, const parameter_row *stored,
                    settings_request &wanted)
        : request_(request), stored_(stored), wanted_(wanted) {}

    bool read(std::size_t settings) { return read_group(settings, ""); }
    const soap_fault &refusal() const { return refusal_; }

  private:
    bool refuse(const soap_fault &fault) {
        refusal_ = fault;
        return false;
    }

    bool read_group(std::size_t parent, std::string_view group) {
        for (std::size_t at = request_.at(parent).first_child; at != kNoElement;
             at = request_.at(at).next) {
            const xml_element &element = request_.at(at);
            if (element.ns != kTt)
                return refuse(settings_invalid("%.*s is no imaging setting of this camera",
                                               static_cast<int>(element.name.size()),
                                               element.name.data()));
            const imaging_slot *slot = slot_at(group, element.name);
            if (slot != nullptr && (slot->form == element_form::level_switch ||
                                    slot->form == element_form::leveled_words)) {
                if (!read_switch(*slot, at))
                    return false;
                continue;
            }
            if (slot == nullptr && element.first_child != kNoElement) {
                char path[128];
                std::snprintf(path, sizeof path, "%.*s%s%.*s", static_cast<int>(group.size()),
                              group.data(), group.empty() ? "" : "/",
                              static_cast<int>(element.name.size()), element.name.data());
                if (!known_group(path))
                    return refuse(
                        settings_invalid("%s is no imaging setting of this camera", path));
                if (!read_group(at, kept_group(path)))
                    return false;
                continue;
            }
            if (slot == nullptr)
                return refuse(settings_invalid("%.*s is no imaging setting of this camera",
                                               static_cast<int>(element.name.size()),
                                               element.name.data()));
            if (!read_value(*slot, element.text))
                return false;
        }
        return true;
    }

    static bool known_group(std::string_view path) {
        for (const imaging_slot &slot : kSlots) {
            if (slot.group == path ||
                (slot.group.size() > path.size() && slice(slot.group, 0, path.size()) == path &&
                 slot.group[path.size()] == '/'))
                return true;
        }
        return false;
    }
    // The slots' own text of a group path, which outlives the reader's buffer.
    static std::string_view kept_group(std::string_view path) {
        for (const imaging_slot &slot : kSlots) {
            if (slice(slot.group, 0, path.size()) == path)
                return slice(slot.group, 0, path.size());
        }
        return {};
    }

    bool added(std::size_t row, const char *web_value) {
        if (wanted_.add(row, web_value))
            return true;
        return refuse(settings_invalid("%s is given twice", kSettings[row].web_name));
    }
    bool added(std::size_t row, int number) {
        char value[kValueStringSize];
        std::snprintf(value, sizeof value, "%d", number);
        return added(row, value);
    }

    bool read_value(const imaging_slot &slot, std::string_view text) {
        std::size_t row = row_of(slot.element);
        const setting &s = kSettings[row];
        if (slot.form == element_form::manual_auto) {
            std::string_view word = trimmed(text);
            for (std::size_t i = 0; i < std::size(kManualAutoWords); ++i) {
                if (word == kManualAutoWords[i])
                    return added(row, s.words[i].web);
            }
            return refuse(settings_invalid("%.*s/%.*s must be MANUAL or AUTO",
                                           static_cast<int>(slot.group.size()), slot.group.data(),
                                           static_cast<int>(slot.name.size()), slot.name.data()));
        }
        int number = 0;
        if (!whole_number(text, s, number))
            return refuse(settings_invalid("%.*s must be a whole number from %d to %d",
                                           static_cast<int>(slot.name.size()), slot.name.data(),
                                           low_of(s), high_of(s)));
        return added(row, number);
    }

    // Mode and Level of BacklightCompensation or WideDynamicRange.
    bool read_switch(const imaging_slot &slot, std::size_t at) {
        std::size_t row = row_of(slot.element);
        const setting &s = kSettings[row];
        std::size_t mode_at = request_.child(at, kTt, "Mode");
        std::size_t level_at = request_.child(at, kTt, "Level");
        for (std::size_t c = request_.at(at).first_child; c != kNoElement;
             c = request_.at(c).next) {
            if (c != mode_at && c != level_at)
                return refuse(settings_invalid("%.*s holds only Mode and Level",
                                               static_cast<int>(slot.name.size()),
                                               slot.name.data()));
        }
        std::string_view mode = mode_at == kNoElement ? "" : trimmed(request_.at(mode_at).text);
        if (mode != kOn && mode != kOff)
            return refuse(settings_invalid("%.*s/Mode must be OFF or ON",
                                           static_cast<int>(slot.name.size()), slot.name.data()));
        bool on = mode == kOn;
        const char *stored = stored_[row].report_value;
        if (slot.form == element_form::level_switch) {
            if (level_at == kNoElement) {
                if (!on)
                    return added(row, low_of(s));
                // ON alone keeps a level that is on already, and takes the first one otherwise.
                long value = 0;
                bool stored_on = stored_integer(stored, value) && value != low_of(s);
                return stored_on || added(row, low_of(s) + 1);
            }
            int level = 0;
            if (!whole_number(request_.at(level_at).text, s, level) || (level == low_of(s)) == on)
                return refuse(settings_invalid(
                    "%.*s/Level must be a whole number from %d to %d, %d with Mode OFF only",
                    static_cast<int>(slot.name.size()), slot.name.data(), low_of(s), high_of(s),
                    low_of(s)));
            return added(row, level);
        }
        // leveled_words: Level is the file value of one of the words after the first.
        if (!on) {
            if (level_at != kNoElement)
                return refuse(settings_invalid("%.*s/Level goes with Mode ON only",
                                               static_cast<int>(slot.name.size()),
                                               slot.name.data()));
            return added(row, s.words[0].web);
        }
        if (level_at == kNoElement) {
            // ON alone keeps a level that is on already, and takes the first one otherwise.
            return word_index(s, stored) > 0 || added(row, s.words[1].web);
        }
        for (std::size_t i = 1; i < s.words.size(); ++i) {
            int level = 0;
            setting one_level = s;
            one_level.range[0] = one_level.range[1] = static_cast<int>(word_level(s, i));
            if (whole_number(request_.at(level_at).text, one_level, level))
                return added(row, s.words[i].web);
        }
        return refuse(settings_invalid("%.*s/Level must be a whole number from %ld to %ld",
                                       static_cast<int>(slot.name.size()), slot.name.data(),
                                       word_level(s, 1), word_level(s, s.words.size() - 1)));
    }

    const soap_document &request_;
    const parameter_row *stored_;
    settings_request &wanted_;
    soap_fault refusal_{};
};

void set_imaging_settings(const soap_document &request, soap_response &response,
                          const requester &by) {
    if (!right_source(request))
        return response.send_fault(kNoSource);
    bool persist = true;
    std::size_t persistence = request.child(request.operation(), kTimg, "ForcePersistence");
    if (persistence != kNoElement) {
        std::string_view flag = trimmed(request.at(persistence).text);
        if (flag == "false" || flag == "0")
            persist = false;
        else if (flag != "true" && flag != "1")
            return response.send_fault(kBadPersistence);
    }
    std::size_t settings = request.child(request.operation(), kTimg, "ImagingSettings");
    if (settings == kNoElement)
        return response.send_fault(settings_invalid("ImagingSettings is missing"));
    parameter_row stored[kParameterTableRows] = {};
    if (!read_stored(stored))
        return response.send_fault(kUnreadable);
    settings_request wanted;
    settings_reader reader(request, stored, wanted);
    if (!reader.read(settings))
        return response.send_fault(reader.refusal());
    if (wanted.size() == 0) {
        // Nothing to change: no save and no message to the image daemon.
        response.body().raw("<timg:SetImagingSettingsResponse/>");
        return response.send_ok();
    }
    parameter_row table[kParameterTableRows] = {};
    wanted.merge_into(table);
    number_texts numbers{};
    update_outcome outcome;
    apply_update(table, !persist, by, &numbers, &outcome);
    if (outcome.result == status::not_told)
        response.set_exit_status(1);
    if (outcome.result != status::ok)
        return response.send_fault(fault_of(outcome));
    response.body().raw("<timg:SetImagingSettingsResponse/>");
    response.send_ok();
    settle_after_update(outcome.requested_wdr);
}

// --- focus and capabilities ---

void get_move_options(const soap_document &request, soap_response &response, const requester &) {
    if (!right_source(request))
        return response.send_fault(kNoSource);
    response.body().raw(
        "<timg:GetMoveOptionsResponse><timg:MoveOptions/></timg:GetMoveOptionsResponse>");
    response.send_ok();
}

void get_status(const soap_document &request, soap_response &response, const requester &) {
    if (!right_source(request))
        return response.send_fault(kNoSource);
    response.body().raw("<timg:GetStatusResponse><timg:Status/></timg:GetStatusResponse>");
    response.send_ok();
}

void move_or_stop(const soap_document &request, soap_response &response, const requester &) {
    if (!right_source(request))
        return response.send_fault(kNoSource);
    response.send_fault(kNoFocus);
}

void get_service_capabilities(const soap_document &, soap_response &response, const requester &) {
    response.body()
        .raw("<timg:GetServiceCapabilitiesResponse>")
        .raw(kImagingCapabilities)
        .raw("</timg:GetServiceCapabilitiesResponse>");
    response.send_ok();
}

void presets(const soap_document &, soap_response &response, const requester &) {
    response.send_fault(kNoPresets);
}

constexpr service_operation kOperations[] = {
    {"GetServiceCapabilities", get_service_capabilities, kBeforeLogin},
    {"GetImagingSettings", get_imaging_settings, kReads},
    {"SetImagingSettings", set_imaging_settings, kChanges},
    {"GetOptions", get_options, kReads},
    {"GetMoveOptions", get_move_options, kReads},
    {"GetStatus", get_status, kReads},
    {"Move", move_or_stop, kChanges},
    {"Stop", move_or_stop, kChanges},
    {"GetPresets", presets, kReads},
    {"GetCurrentPreset", presets, kReads},
    {"SetCurrentPreset", presets, kChanges},
};

} // namespace

std::span<const service_operation> imaging_operations() {
    return kOperations;
}
