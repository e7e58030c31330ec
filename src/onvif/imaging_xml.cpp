// The XML writers of the Imaging service (see imaging_xml.h).
#include "imaging_xml.h"

#include <iterator>

#include "imaging_mapping.h"
#include "text.h"

namespace {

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

void write_setting(answer_text &out, const imaging_slot &slot, std::size_t row,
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
            word_element(out, "Mode", value == bounds_at(row).low ? kOff : kOn);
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

void write_options(answer_text &out, const imaging_slot &slot, std::size_t row) {
    switch (slot.form) {
    case element_form::number:
        range_element(out, slot.name, bounds_at(row).low, bounds_at(row).high);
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
        range_element(out, "Level", bounds_at(row).low, bounds_at(row).high);
        close_tag(out, slot.name);
        break;
    case element_form::leveled_words: {
        long low = word_level(row, 1);
        long high = low;
        for (std::size_t i = 1; i < word_count(row); ++i) {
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

} // namespace

void write_imaging_settings(answer_text &out, const parameter_row *stored) {
    group_writer groups(out);
    for (std::size_t i = 0; i < kSlotRows.size(); ++i) {
        groups.enter(kSlots[i].group);
        write_setting(out, kSlots[i], kSlotRows[i], stored[kSlotRows[i]].report_value);
    }
    groups.leave();
}

void write_imaging_options(answer_text &out) {
    group_writer groups(out);
    for (std::size_t i = 0; i < kSlotRows.size(); ++i) {
        groups.enter(kSlots[i].options_group);
        write_options(out, kSlots[i], kSlotRows[i]);
    }
    groups.leave();
}
