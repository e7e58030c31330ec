// Validation of received values: the checks attached to the registered rows, and the run over
// them that stops at the first refusal. The refusal lines are part of the answer the page reads,
// byte for byte: "vaild" in the word-list line is what the page has always matched on, and a
// range's bounds go out through %p, so a bound of 0 reads (nil) with the C library of the camera.
//
// The check data is referenced, never copied; registering code keeps it alive until the run.
// Kinds 3 (pattern) and 4 (function) are the module's too, but no setting registers them: only the
// unit tests and the checks fuzz target do. A number longer than its range's longest form gets
// the must-number refusal, and the numbers that pass are then written in normal form
// (checks.h).
#include "checks.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include <regex.h>

#include "settings_table.h"
#include "status.h"
#include "text.h"

namespace {

// Room for the control parameters ("&reset=1&reload=1&preview=1") and their separators.
constexpr std::size_t kControlRoom = 64;

constexpr std::size_t longest_value(const setting &row) {
    if (row.check != kCheckWords)
        return longest_number_form(row.range[0], row.range[1]);
    std::size_t longest = 0;
    for (const setting_word &word : row.words) {
        std::size_t length = std::string_view(word.web).size();
        longest = length > longest ? length : longest;
    }
    return longest;
}

// Every setting once with its longest value, every byte of name and value %-escaped (three bytes
// each), the separators and the control parameters.
constexpr std::size_t longest_sound_request() {
    std::size_t size = kControlRoom;
    for (const setting &row : kSettings)
        size += 3 * (std::string_view(row.web_name).size() + 1 + longest_value(row)) + 1;
    return size;
}

static_assert(2 * longest_sound_request() <= kRequestBodyLimit,
              "the body bound leaves a sound request room to spare");

} // namespace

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

// ok when the row's received value passes its check, refused with *refusal filled, skipped for a
// kind the program does not know.
status check_value(const parameter_row &row, check_refusal *refusal) {
    const char *value = row.input_value;
    auto refuse = [&](refusal_reason reason, int number = 0) {
        *refusal = {&row, reason, number};
        return status::refused;
    };
    switch (row.check_type) {
    case kCheckWords: {
        for (auto words = static_cast<const char *const *>(row.check_data); *words; ++words) {
            if (same(*words, value))
                return status::ok;
        }
        return refuse(refusal_reason::not_a_word);
    }
    case kCheckRange: {
        const int *bounds = static_cast<const int *>(row.check_data);
        std::size_t longest = longest_number_form(bounds[0], bounds[1]);
        // Thousands of leading zeros read as a number too, and would be stored as they came.
        if (strnlen(value, longest + 1) > longest || !isNumber(value))
            return refuse(refusal_reason::not_a_number);
        int number = parse_int32(value);
        accepted_range accepted = range_of(bounds[0], bounds[1]);
        if (number >= accepted.low && number <= accepted.high)
            return status::ok;
        return refuse(refusal_reason::out_of_range, number);
    }
    case kCheckPattern:
        if (match(value, static_cast<const char *>(row.check_data)) == 1)
            return status::ok;
        return refuse(refusal_reason::not_valid);
    case kCheckFunction: {
        auto validator = reinterpret_cast<check_function>(const_cast<void *>(row.check_data));
        if (validator(value) == 1)
            return status::ok;
        return refuse(refusal_reason::not_valid);
    }
    default:
        return status::skipped;
    }
}

// The run of check_rows; before_pattern, when given, sees each pattern row before its check.
status run_checks(const parameter_row *table, check_refusal *refusal,
                  void (*before_pattern)(const parameter_row &row)) {
    bool any_passed = false;
    for (const parameter_row *row = table; row->name != nullptr; ++row) {
        if (row->unchecked != 0 || row->input_value == nullptr)
            continue;
        if (before_pattern != nullptr && row->check_type == kCheckPattern)
            before_pattern(*row);
        status result = check_value(*row, refusal);
        if (result == status::refused)
            return result;
        any_passed = any_passed || result == status::ok;
    }
    if (any_passed)
        return status::ok;
    *refusal = {};
    return status::refused;
}

void print_pattern_check(const parameter_row &row) {
    std::printf("check_value : %s\n", row.input_value);
    std::printf("Pattern: \"%s\"\n", static_cast<const char *>(row.check_data));
}

} // namespace

status check_rows(const parameter_row *table, check_refusal *refusal) {
    return run_checks(table, refusal, nullptr);
}

void print_refusal(const check_refusal &refusal) {
    if (refusal.row == nullptr)
        return;
    const parameter_row &row = *refusal.row;
    switch (refusal.reason) {
    case refusal_reason::nothing_checked:
        break;
    case refusal_reason::not_a_word:
        std::printf(kRefusedWordLine, row.name);
        break;
    case refusal_reason::not_a_number:
        std::printf(kRefusedNumberLine, row.name);
        break;
    case refusal_reason::out_of_range: {
        const int *bounds = static_cast<const int *>(row.check_data);
        std::printf(kRefusedRangeLine, row.name);
        std::printf(kRefusedValueLine, refusal.number);
        std::printf(kRefusedBoundsLine,
                    reinterpret_cast<void *>(static_cast<std::intptr_t>(bounds[0])),
                    reinterpret_cast<void *>(static_cast<std::intptr_t>(bounds[1])));
        break;
    }
    case refusal_reason::not_valid:
        std::printf("%s parameter not valid\r\n", row.name);
        break;
    }
}

int check_received(const parameter_row *table) {
    check_refusal refusal;
    if (run_checks(table, &refusal, print_pattern_check) == status::ok)
        return 1;
    print_refusal(refusal);
    return 0;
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
