// The whole-text reader and rewriter of KEY=value settings texts: the lookups of the report and
// the reset, and the save of the update mode. The files themselves are read and replaced by
// settings_file, whose header states what a save promises.
//
// A key is found at its first occurrence anywhere in the text, inside a longer key, a value or a
// comment included: the stored files rely on exactly this rule, and the rewriter finds a value
// where the reader does. A value runs to the line feed, or between quotes, or to the text's end.
// get_replace_conf is the module's too, but no request reaches it: only the unit tests and the
// settings fuzz targets call it. "momory" in the no-memory line is what the page has always
// received.
#include "settings_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "settings_file.h"
#include "status.h"
#include "text.h"

namespace {

// Where a key's value lies in a settings text. Quotes and the line feed are not part of it.
struct value_span {
    std::size_t start;
    std::size_t length;
};

// Finds the value of the key's first occurrence: ok, or not_found when the key is missing or its
// first occurrence is not followed by "=". Both texts end with a NUL byte; every report looks up
// each key in the whole text, so the search is the C library's.
status find_value(const char *text, const char *key, value_span *span) {
    if (*text == '\0' || *key == '\0')
        return status::not_found;
    const char *at = std::strstr(text, key);
    if (at == nullptr)
        return status::not_found;
    const char *equals = at + std::strlen(key);
    if (*equals != '=')
        return status::not_found;
    const char *start = equals + 1;
    char terminator = '\n';
    if (*start == '"') {
        ++start;
        terminator = '"';
    }
    // A value that runs into the end of the text ends there.
    const char *end = std::strchr(start, terminator);
    if (end == nullptr)
        end = start + std::strlen(start);
    *span = {static_cast<std::size_t>(start - text), static_cast<std::size_t>(end - start)};
    return status::ok;
}

// Replaces the key's value inside the heap text, moving the tail in place: every byte behind the
// old value, up to the text's size (NUL bytes in it and what follows them included), moves along.
// The key is looked for up to the first NUL only, as the readers look. The block is enlarged
// before the tail moves back and shrunk after it moved forward, so the text stays intact when
// memory runs out. ok, not_found or no_memory.
status replace_value(file_text *text, const char *key, const char *new_value) {
    value_span span{};
    if (find_value(text->data, key, &span) != status::ok)
        return status::not_found;
    std::size_t old_length = text->size;
    std::size_t value_length = std::strlen(new_value);
    std::size_t tail = span.start + span.length;
    std::size_t tail_length = old_length - tail;
    std::size_t new_length = old_length - span.length + value_length;
    char *block = text->data;
    if (new_length > old_length) {
        block = static_cast<char *>(std::realloc(block, new_length + 1));
        if (block == nullptr)
            return status::no_memory;
    }
    std::memmove(block + span.start + value_length, block + tail, tail_length + 1);
    std::memcpy(block + span.start, new_value, value_length);
    if (new_length < old_length) {
        // A failed shrink keeps the larger block, which still holds the whole new text.
        if (char *smaller = static_cast<char *>(std::realloc(block, new_length + 1)))
            block = smaller;
    }
    *text = {block, new_length};
    return status::ok;
}

// Copies the value the span gives into a zero-filled value string; a longer value is cut to what
// the value string holds, before a character of several bytes rather than through it.
void fill_value_string(char *value, const char *text, value_span span) {
    std::size_t length = utf8_prefix({text + span.start, span.length}, kValueStringSize - 1);
    std::memcpy(value, text + span.start, length);
}

// Fills value and report_value of the registered rows that have a key from the text, as get_conf
// promises: ok, or no_memory with the rows as they were.
status fill_rows(parameter_row *table, const char *text) {
    std::size_t keyed_rows = 0;
    for (const parameter_row *row = table; row->name != nullptr; ++row)
        keyed_rows += row->conf_key != nullptr ? 1 : 0;
    // Two value strings per row, so that overwriting one field leaves the other alone: one
    // allocation for the table instead of two per row.
    char *strings = nullptr;
    if (keyed_rows > 0 &&
        (strings = static_cast<char *>(std::calloc(2 * keyed_rows, kValueStringSize))) == nullptr)
        return status::no_memory;
    std::size_t used = 0;
    for (parameter_row *row = table; row->name != nullptr; ++row) {
        if (row->conf_key == nullptr)
            continue;
        row->value = nullptr;
        row->report_value = nullptr;
        value_span span{};
        if (find_value(text, row->conf_key, &span) != status::ok)
            continue;
        char *value = strings + used++ * kValueStringSize;
        char *report_value = strings + used++ * kValueStringSize;
        fill_value_string(value, text, span);
        std::memcpy(report_value, value, kValueStringSize);
        row->value = value;
        row->report_value = report_value;
    }
    if (used == 0)
        std::free(strings); // the caller finds no block to release
    return status::ok;
}

// Reads a settings file whole for a lookup: ok, or the reader's failure with the no-memory line
// printed for no_memory.
status read_for_lookup(const char *path, file_text *text) {
    status result = read_settings_file(path, text);
    if (result == status::no_memory)
        print_no_memory_line();
    return result;
}

} // namespace

void print_no_memory_line() {
    std::printf("momory allocate error\r\n");
}

char *get_sysconf_value(const char *text, const char *key) {
    value_span span{};
    if (find_value(text, key, &span) != status::ok)
        return nullptr;
    auto *value = static_cast<char *>(std::calloc(kValueStringSize, 1));
    if (value != nullptr)
        fill_value_string(value, text, span);
    return value;
}

char *get_conf_value(const char *key, const char *path) {
    file_text text;
    if (read_for_lookup(path, &text) != status::ok)
        return nullptr;
    char *value = get_sysconf_value(text.data, key);
    std::free(text.data);
    return value;
}

status fill_settings(parameter_row *table, const char *text) {
    return fill_rows(table, text);
}

status read_settings(parameter_row *table, const char *path) {
    file_text text;
    status result = read_settings_file(path, &text);
    if (result != status::ok)
        return result;
    result = fill_rows(table, text.data);
    std::free(text.data);
    return result;
}

int get_conf(parameter_row *table, const char *path) {
    status result = read_settings(table, path);
    if (result == status::no_memory)
        print_no_memory_line();
    return result == status::ok ? 1 : 0;
}

char *get_replace_conf(char *text, const char *key, const char *new_value) {
    file_text whole{text, std::strlen(text)};
    if (replace_value(&whole, key, new_value) != status::ok)
        return nullptr;
    return whole.data;
}

status save_settings(const parameter_row *table, const char *path, parameter_row *stored,
                     bool *stored_known) {
    if (stored_known != nullptr)
        *stored_known = false;
    settings_save save;
    file_text text;
    // A text read in part is no text: saving it would cut the file short.
    status result = save.begin(path, &text);
    if (result != status::ok)
        return result;
    // Taken before any change, from the text read under the lock: what this save replaces. Without
    // memory for them the save goes on, and only the record of the old values is missing.
    if (stored != nullptr && stored_known != nullptr)
        *stored_known = fill_rows(stored, text.data) == status::ok;
    bool replaced_any = false;
    for (const parameter_row *row = table; row->name != nullptr; ++row) {
        if (row->unchanged != 0 || row->value == nullptr || row->conf_key == nullptr)
            continue;
        status replaced = replace_value(&text, row->conf_key, row->value);
        if (replaced == status::ok) {
            replaced_any = true;
        } else if (replaced == status::no_memory) {
            // Dropping one change silently would report a partial save as a whole one.
            std::free(text.data);
            return replaced;
        }
    }
    result = replaced_any ? save.commit(text.data, text.size) : status::ok;
    std::free(text.data);
    return result;
}

void print_save_failure(status failure, const char *path) {
    switch (failure) {
    case status::ok:
        break;
    case status::no_memory:
        print_no_memory_line();
        break;
    case status::cannot_open:
    case status::read_failed:
        std::printf("open %s file error 3\r\n", path);
        break;
    case status::cannot_write:
        std::printf("open %s file error 2\r\n", path);
        break;
    default:
        std::printf("file write error\n");
        break;
    }
}

int write_conf(const parameter_row *table, const char *path, parameter_row *stored,
               bool *stored_known) {
    status result = save_settings(table, path, stored, stored_known);
    print_save_failure(result, path);
    return result == status::ok ? 1 : 0;
}
