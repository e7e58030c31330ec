// The reader of SetImagingSettings' settings (see imaging_reader.h).
#include "imaging_reader.h"

#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "imaging_mapping.h"
#include "text.h"

soap_fault settings_invalid(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const char *reason = vformatted_reason(format, arguments);
    va_end(arguments);
    return {fault_code::sender, "ter:InvalidArgVal", "ter:SettingsInvalid", reason, 0};
}

namespace {

constexpr std::string_view kTt = kOnvifSchemaNamespace;

// Room for the longest group path of the slots with a name below it.
constexpr std::size_t kMaxPathBytes = 128;

// group/name, or name alone at the top, into path: false when it does not fit, and so names
// nothing the camera has.
bool joined(char (&path)[kMaxPathBytes], std::string_view group, std::string_view name) {
    int length =
        std::snprintf(path, sizeof path, "%.*s%s%.*s", static_cast<int>(group.size()), group.data(),
                      group.empty() ? "" : "/", static_cast<int>(name.size()), name.data());
    return length >= 0 && static_cast<std::size_t>(length) < sizeof path;
}

// One reader of the ImagingSettings element against the stored settings (with web words); the
// first refusal ends it.
class settings_reader {
  public:
    settings_reader(const soap_document &request, stored_settings &stored, settings_request &wanted)
        : request_(request), stored_(stored), wanted_(wanted) {}

    bool read(std::size_t settings) { return read_group(settings, ""); }
    const soap_fault &refusal() const { return refusal_; }

  private:
    bool refuse(const soap_fault &fault) {
        refusal_ = fault;
        return false;
    }

    // An element is refused when its name came before among its siblings, even where the
    // second would ask for nothing new (ON alone of a switch that is on): a request says each
    // setting once.
    bool repeated(std::size_t parent, std::size_t at) const {
        const xml_element &element = request_.at(at);
        for (std::size_t before = request_.at(parent).first_child; before != at;
             before = request_.at(before).next) {
            if (request_.at(before).ns == element.ns && request_.at(before).name == element.name)
                return true;
        }
        return false;
    }
    bool refuse_twice(std::string_view group, std::string_view name) {
        return refuse(settings_invalid("%.*s%s%.*s is given twice", static_cast<int>(group.size()),
                                       group.data(), group.empty() ? "" : "/",
                                       static_cast<int>(name.size()), name.data()));
    }

    bool read_group(std::size_t parent, std::string_view group) {
        for (std::size_t at = request_.at(parent).first_child; at != kNoElement;
             at = request_.at(at).next) {
            const xml_element &element = request_.at(at);
            if (element.ns != kTt)
                return refuse(settings_invalid("%.*s is no imaging setting of this camera",
                                               static_cast<int>(element.name.size()),
                                               element.name.data()));
            if (repeated(parent, at))
                return refuse_twice(group, element.name);
            const imaging_slot *slot = slot_at(group, element.name);
            if (slot != nullptr && (slot->form == element_form::level_switch ||
                                    slot->form == element_form::leveled_words)) {
                if (!read_switch(*slot, at))
                    return false;
                continue;
            }
            if (slot == nullptr && element.first_child != kNoElement) {
                char path[kMaxPathBytes];
                if (!joined(path, group, element.name) || !known_group(path))
                    return refuse(settings_invalid(
                        "%.*s%s%.*s is no imaging setting of this camera",
                        static_cast<int>(group.size()), group.data(), group.empty() ? "" : "/",
                        static_cast<int>(element.name.size()), element.name.data()));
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

    bool added(std::size_t row, const char *web_value) {
        if (wanted_.add(row, web_value))
            return true;
        return refuse(settings_invalid("%s is given twice", web_name_of(row)));
    }
    bool added(std::size_t row, int number) {
        char value[kValueStringSize];
        std::snprintf(value, sizeof value, "%d", number);
        return added(row, value);
    }

    bool read_value(const imaging_slot &slot, std::string_view text) {
        std::size_t row = slot_row(slot);
        accepted_range bounds = bounds_at(row);
        if (slot.form == element_form::manual_auto) {
            std::string_view word = trimmed(text);
            for (std::size_t i = 0; i < std::size(kManualAutoWords); ++i) {
                if (word == kManualAutoWords[i])
                    return added(row, web_word(row, i));
            }
            return refuse(settings_invalid("%.*s/%.*s must be MANUAL or AUTO",
                                           static_cast<int>(slot.group.size()), slot.group.data(),
                                           static_cast<int>(slot.name.size()), slot.name.data()));
        }
        int number = 0;
        if (!whole_number(text, bounds.low, bounds.high, number))
            return refuse(settings_invalid("%.*s must be a whole number from %d to %d",
                                           static_cast<int>(slot.name.size()), slot.name.data(),
                                           bounds.low, bounds.high));
        return added(row, number);
    }

    // Mode and Level of BacklightCompensation or WideDynamicRange.
    bool read_switch(const imaging_slot &slot, std::size_t at) {
        std::size_t row = slot_row(slot);
        accepted_range bounds = bounds_at(row);
        std::size_t mode_at = request_.child(at, kTt, "Mode");
        std::size_t level_at = request_.child(at, kTt, "Level");
        for (std::size_t c = request_.at(at).first_child; c != kNoElement;
             c = request_.at(c).next) {
            if (c == mode_at || c == level_at)
                continue;
            const xml_element &child = request_.at(c);
            if (child.ns == kTt && (child.name == "Mode" || child.name == "Level")) {
                char path[kMaxPathBytes];
                joined(path, slot.group, slot.name);
                return refuse_twice(path, child.name);
            }
            return refuse(settings_invalid("%.*s holds only Mode and Level",
                                           static_cast<int>(slot.name.size()), slot.name.data()));
        }
        std::string_view mode = mode_at == kNoElement ? "" : trimmed(request_.at(mode_at).text);
        if (mode != kOn && mode != kOff)
            return refuse(settings_invalid("%.*s/Mode must be OFF or ON",
                                           static_cast<int>(slot.name.size()), slot.name.data()));
        bool on = mode == kOn;
        // Only ON without a Level needs what is stored.
        const parameter_row *stored_rows = nullptr;
        if (on && level_at == kNoElement && (stored_rows = stored_.rows()) == nullptr)
            return refuse(kUnreadableSettings);
        const char *stored = stored_rows != nullptr ? stored_rows[row].report_value : nullptr;
        if (slot.form == element_form::level_switch) {
            if (level_at == kNoElement) {
                if (!on)
                    return added(row, bounds.low);
                // ON alone keeps a level that is on already, and takes the first one otherwise.
                long value = 0;
                bool stored_on = stored_integer(stored, value) && value != bounds.low;
                return stored_on || added(row, bounds.low + 1);
            }
            int level = 0;
            if (!whole_number(request_.at(level_at).text, bounds.low, bounds.high, level) ||
                (level == bounds.low) == on)
                return refuse(settings_invalid(
                    "%.*s/Level must be a whole number from %d to %d, %d with Mode OFF only",
                    static_cast<int>(slot.name.size()), slot.name.data(), bounds.low, bounds.high,
                    bounds.low));
            return added(row, level);
        }
        // leveled_words: Level is the file value of one of the words after the first.
        if (!on) {
            if (level_at != kNoElement)
                return refuse(settings_invalid("%.*s/Level goes with Mode ON only",
                                               static_cast<int>(slot.name.size()),
                                               slot.name.data()));
            return added(row, web_word(row, 0));
        }
        if (level_at == kNoElement) {
            // ON alone keeps a level that is on already, and takes the first one otherwise.
            return word_index(row, stored) > 0 || added(row, web_word(row, 1));
        }
        for (std::size_t i = 1; i < word_count(row); ++i) {
            int level = 0;
            auto word = static_cast<int>(word_level(row, i));
            if (whole_number(request_.at(level_at).text, word, word, level))
                return added(row, web_word(row, i));
        }
        return refuse(settings_invalid("%.*s/Level must be a whole number from %ld to %ld",
                                       static_cast<int>(slot.name.size()), slot.name.data(),
                                       word_level(row, 1), word_level(row, word_count(row) - 1)));
    }

    const soap_document &request_;
    stored_settings &stored_;
    settings_request &wanted_;
    soap_fault refusal_{};
};

} // namespace

bool read_imaging_settings(const soap_document &request, std::size_t settings,
                           stored_settings &stored, settings_request &wanted, soap_fault *refusal) {
    settings_reader reader(request, stored, wanted);
    if (reader.read(settings))
        return true;
    *refusal = reader.refusal();
    return false;
}
