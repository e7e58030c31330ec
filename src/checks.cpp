// Validation of received values: the checks attached to the registered rows, and the run over
// them that stops at the first refusal. The refusal lines are part of the answer the page reads,
// byte for byte: "vaild" in the word-list line is what the page has always matched on, and a
// range's bounds go out through %p, so a bound of 0 reads (nil) with the C library of the camera.
//
// The check data is referenced, never copied; registering code keeps it alive until the run.
// Kinds 3 (pattern) and 4 (function) are the module's too, but no setting registers them: only the
// unit tests and the checks fuzz target do. A number longer than its range's longest form gets
// the must-number refusal, and the numbers that pass are then written in normal form
// (request_bounds.h).
#include "checks.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <regex.h>

#include "request_bounds.h"
#include "settings_table.h"
#include "status.h"
#include "text.h"

void add_cgi_bean_check(parameter_row *table, const char *name, int extra, check_kind kind,
                        const void *data) {
    for (parameter_row *row = table; row->name != nullptr; ++row) {
        if (same(row->name, name)) {
            if (extra != 0)
                row->check_extra = extra;
            row->unchecked = 0;
            row->check_type = kind;
            row->check_data = data;
            return;
        }
    }
}

int isNumber(const char *text) {
    bool seen_point = false;
    for (std::size_t i = 0; text[i] != '\0'; ++i) {
        char c = text[i];
        if (c == '.' && !seen_point)
            seen_point = true;
        else if (c == '-' && i == 0)
            continue;
        else if (!std::isdigit(static_cast<unsigned char>(c)))
            return 0;
    }
    return 1;
}

int match(const char *value, const char *pattern) {
    regex_t compiled;
    if (regcomp(&compiled, pattern, REG_EXTENDED | REG_NOSUB) != 0)
        return 0;
    int result = regexec(&compiled, value, 0, nullptr, 0);
    regfree(&compiled);
    return result == 0 ? 1 : 0;
}

void add_update_checks(parameter_row *table) {
    for (std::size_t row = 0; row < static_cast<std::size_t>(kRegisteredSettings); ++row)
        add_cgi_bean_check(table, key[row].web_name, 0, update_check_kind(row),
                           update_check_data(row));
}

namespace {

// ok when the row's received value passes its check, refused after the refusal lines, skipped
// for a kind the program does not know.
status check_value(const parameter_row &row) {
    const char *value = row.input_value;
    switch (row.check_type) {
    case kCheckWords: {
        for (auto words = static_cast<const char *const *>(row.check_data); *words; ++words) {
            if (same(*words, value))
                return status::ok;
        }
        std::printf(kRefusedWordLine, row.name);
        return status::refused;
    }
    case kCheckRange: {
        const int *bounds = static_cast<const int *>(row.check_data);
        std::size_t longest = longest_number_form(bounds[0], bounds[1]);
        // Thousands of leading zeros read as a number too, and would be stored as they came.
        if (strnlen(value, longest + 1) > longest || !isNumber(value)) {
            std::printf(kRefusedNumberLine, row.name);
            return status::refused;
        }
        int number = parse_int32(value);
        accepted_range accepted = range_of(bounds[0], bounds[1]);
        if (number >= accepted.low && number <= accepted.high)
            return status::ok;
        std::printf(kRefusedRangeLine, row.name);
        std::printf(kRefusedValueLine, number);
        std::printf(kRefusedBoundsLine,
                    reinterpret_cast<void *>(static_cast<std::intptr_t>(bounds[0])),
                    reinterpret_cast<void *>(static_cast<std::intptr_t>(bounds[1])));
        return status::refused;
    }
    case kCheckPattern: {
        const char *pattern = static_cast<const char *>(row.check_data);
        std::printf("check_value : %s\n", value);
        std::printf("Pattern: \"%s\"\n", pattern);
        if (match(value, pattern) == 1)
            return status::ok;
        std::printf("%s parameter not valid\r\n", row.name);
        return status::refused;
    }
    case kCheckFunction: {
        auto validator = reinterpret_cast<check_function>(const_cast<void *>(row.check_data));
        if (validator(value) == 1)
            return status::ok;
        std::printf("%s parameter not valid\r\n", row.name);
        return status::refused;
    }
    default:
        return status::skipped;
    }
}

} // namespace

int check_received(const parameter_row *table) {
    bool any_passed = false;
    for (const parameter_row *row = table; row->name != nullptr; ++row) {
        if (row->unchecked != 0 || row->input_value == nullptr)
            continue;
        status result = check_value(*row);
        if (result == status::refused)
            return 0;
        any_passed = any_passed || result == status::ok;
    }
    return any_passed ? 1 : 0;
}

void write_numbers_in_normal_form(parameter_row *table, number_texts *texts) {
    for (std::size_t row = 0; table[row].name != nullptr && row < std::size(texts->text); ++row) {
        parameter_row &bean = table[row];
        if (bean.unchanged != 0 || bean.input_value == nullptr || bean.check_type != kCheckRange)
            continue;
        char *text = texts->text[row];
        std::snprintf(text, kNumberTextSize, "%d", parse_int32(bean.input_value));
        bean.input_value = text;
        bean.value = text;
        bean.report_value = text;
    }
}
