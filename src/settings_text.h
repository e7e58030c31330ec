// The whole-text reader and rewriter of KEY=value settings texts (settings_text.cpp): the lookups
// of the report and the reset, and the save of the update mode. The files themselves are
// settings_file's. The results are those the page and the driver have always relied on.
#pragma once

#include <cstddef>

#include "parameter_table.h"
#include "status.h"

// Size of a value string from the whole-text reader: 19 characters and the terminator.
inline constexpr std::size_t kValueStringSize = 20;

// The answer's line for a step that ran out of memory, the same wherever it happens.
void print_no_memory_line();

// Value of the key's first occurrence in the text, in a new 20-byte block (longer values are cut
// to 19 characters); NULL when the text is empty, the key is missing or no "=" follows it.
char *get_sysconf_value(const char *text, const char *key);
// The same lookup in the file; NULL also when it cannot be read whole.
char *get_conf_value(const char *key, const char *path);
// Fills value and report_value of the registered rows, as get_conf does: ok, or the reader's
// failure (cannot_open, read_failed, no_memory) with nothing printed.
status read_settings(parameter_row *table, const char *path);
// The same from a text already read whole (read_settings_file): ok, or no_memory.
status fill_settings(parameter_row *table, const char *text);
// Fills value and report_value of the registered rows; 1 when the file was read whole, else 0
// (the no-memory line printed when memory ran out).
// Each field found gets a value string of its own; those of one call are slots of one block, in
// row order, value before report value, so the first value string a call sets is that block.
int get_conf(parameter_row *table, const char *path);
// Replaces the key's value inside the heap text; returns the (possibly moved) block, or NULL with
// the text untouched when the key cannot be replaced or no memory is left.
char *get_replace_conf(char *text, const char *key, const char *new_value);
// Saves the changed rows into the settings file, every other byte kept: ok when saved or nothing
// to save, else why not (the reader's cannot_open or read_failed, no_memory, or the commit's
// cannot_write, write_failed or rename_failed; settings_file.h says what each leaves). Prints
// nothing. With stored and stored_known it also tells what the file held just before: stored,
// rows like the table's, is filled as get_conf fills it from the text this save read under its
// lock, so that no concurrent save can come between that record and the change; *stored_known is
// false when the text could not be read or there was no memory for the values.
status save_settings(const parameter_row *table, const char *path, parameter_row *stored,
                     bool *stored_known);
// The line a failed save has always been answered with: the no-memory line, "open PATH file error
// 3" when the file could not be read, "... 2" when it may not be written, "file write error"
// after a failed write or rename.
void print_save_failure(status failure, const char *path);
// save_settings with its line: 1 when saved or nothing to save, 0 on failure (its line printed).
int write_conf(const parameter_row *table, const char *path, parameter_row *stored,
               bool *stored_known);
inline int write_conf(const parameter_row *table, const char *path) {
    return write_conf(table, path, nullptr, nullptr);
}
