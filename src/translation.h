// Translation between the words the page uses and the values the settings file stores
// (translation.cpp), over the translation table key_value of settings_table.h.
#pragma once

#include <cstddef>

#include "parameter_table.h"

// Web words of one translation record.
inline constexpr std::size_t kTranslationWords = 10;

// Web words of an enumerated setting and, slot for slot, their file values. The words fill the
// slots from the first; a walk over them ends at the first NULL slot or after the last.
struct key_value_entry {
    const char *name;
    const char *web_words[kTranslationWords];
    const char *conf_words[kTranslationWords];
};

enum class translation {
    to_web,  // stored file values of every visible row become web words in report_value
    to_file, // received web words of the supplied rows become file values in value
};
void passing_key_value(parameter_row *table, const key_value_entry *translations,
                       translation direction);
// direction non-zero: received web words to file values; 0: file values to web words.
inline void passing_key_value(parameter_row *table, const key_value_entry *translations,
                              int direction) {
    passing_key_value(table, translations,
                      direction != 0 ? translation::to_file : translation::to_web);
}
