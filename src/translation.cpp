// Translation between the words the page uses and the values the settings file stores: received
// web words become file values before a save or preview, stored file values become web words
// before a report. After a translation a field refers to the translation table's own text.
#include "translation.h"

#include "text.h"

void passing_key_value(parameter_row *table, const key_value_entry *translations,
                       translation direction) {
    bool to_file = direction == translation::to_file;
    for (parameter_row *row = table; row->name != nullptr; ++row) {
        bool takes_part = to_file ? row->unchanged == 0 : row->hidden == 0;
        if (!takes_part || row->value == nullptr)
            continue;
        // Every record is looked at; the names are distinct, so at most one matches.
        for (const key_value_entry *entry = translations; entry->name != nullptr; ++entry) {
            if (!same(entry->name, row->name))
                continue;
            for (std::size_t slot = 0;
                 slot < kTranslationWords && entry->web_words[slot] != nullptr; ++slot) {
                if (to_file && same(row->value, entry->web_words[slot])) {
                    row->value = entry->conf_words[slot];
                    break;
                }
                if (!to_file && same(row->value, entry->conf_words[slot])) {
                    row->report_value = entry->web_words[slot];
                    break;
                }
            }
        }
    }
}
