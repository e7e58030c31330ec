// The ONVIF side of the mapping (see imaging_mapping.h): the lookups by element and group, and the
// readers of the stored texts an element shows.
#include "imaging_mapping.h"

#include <cstdlib>
#include <cstring>

#include "text.h"

bool stored_integer(const char *text, long &value) {
    if (text == nullptr)
        return false;
    const char *c = text;
    if (*c == '-')
        ++c;
    if (*c == '\0' || std::strlen(c) > 9)
        return false;
    // At most nine digits, so the sum cannot overflow.
    long magnitude = 0;
    for (const char *d = c; *d != '\0'; ++d) {
        if (*d < '0' || *d > '9')
            return false;
        magnitude = magnitude * 10 + (*d - '0');
    }
    value = c == text ? magnitude : -magnitude;
    return true;
}

int word_index(std::size_t row, const char *web) {
    if (web == nullptr)
        return -1;
    for (std::size_t i = 0; i < word_count(row); ++i) {
        if (std::strcmp(web_word(row, i), web) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

long word_level(std::size_t row, std::size_t index) {
    return std::strtol(key_value[kRowWords.rows[row].entry].conf_words[index], nullptr, 10);
}

const imaging_slot *slot_at(std::string_view group, std::string_view name) {
    for (const imaging_slot &slot : kSlots) {
        if (slot.group == group && slot.name == name)
            return &slot;
    }
    return nullptr;
}

bool known_group(std::string_view path) {
    for (const imaging_slot &slot : kSlots) {
        if (slot.group == path ||
            (slot.group.size() > path.size() && slice(slot.group, 0, path.size()) == path &&
             slot.group[path.size()] == '/'))
            return true;
    }
    return false;
}
std::string_view kept_group(std::string_view path) {
    for (const imaging_slot &slot : kSlots) {
        if (slice(slot.group, 0, path.size()) == path)
            return slice(slot.group, 0, path.size());
    }
    return {};
}
