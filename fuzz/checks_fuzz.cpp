// Fuzz target of the checks: check_received with the update mode's registrations
// (add_update_checks) on any received values, judged by what each setting's row in kSettings
// accepts (a number no longer than a sign and its range's digits), beside isNumber and the pattern
// and validator kinds on the same values.
//
// Input: NUL-separated records; the first byte of a record picks one of the 25 registered
// settings, the rest is the value received for it (a later record for the same setting wins, as
// in the merge).
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cgi_api.h"
#include "settings_lines.h"
#include "settings_table.h"
#include "support.h"

namespace {

// The form of a number: digits, at most one point anywhere, a minus sign first only.
bool number_form(std::string_view text) {
    bool point = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9')
            continue;
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c == '-' && i == 0)
            continue;
        return false;
    }
    return true;
}

// The value as a signed 32-bit number: strtol's reading, saturated at both ends.
long long as_int32(const char *text) {
    long long number = std::strtoll(text, nullptr, 10);
    if (number > INT_MAX)
        return INT_MAX;
    if (number < INT_MIN)
        return INT_MIN;
    return number;
}

enum class outcome { passed, refused };

outcome judge(const setting &row, const char *value) {
    if (row.check == kCheckWords) {
        for (const setting_word &word : row.words) {
            if (std::strcmp(word.web, value) == 0)
                return outcome::passed;
        }
        return outcome::refused;
    }
    FUZZ_CHECK(row.check == kCheckRange);
    if (!number_form(value))
        return outcome::refused;
    const int *bounds = row.range;
    // No longer than a sign and the digits of the wider bound.
    std::size_t digits = std::max(std::to_string(std::llabs(bounds[0])).size(),
                                  std::to_string(std::llabs(bounds[1])).size());
    if (std::strlen(value) > 1 + digits)
        return outcome::refused;
    long long number = as_int32(value);
    long long low = bounds[0] < bounds[1] ? bounds[0] : bounds[1];
    long long high = bounds[0] < bounds[1] ? bounds[1] : bounds[0];
    return number >= low && number <= high ? outcome::passed : outcome::refused;
}

int short_enough(const char *value) {
    return std::strlen(value) < 4 ? 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::vector<std::string> records = fuzz::split_all(fuzz::as_text(data, size));
    parameter_row table[kParameterTableRows] = {};
    init_cgi_bean(table, kRegisteredSettings, key);
    std::vector<std::string> values(kRegisteredSettings);
    std::vector<bool> received(kRegisteredSettings, false);
    for (const std::string &record : records) {
        if (record.empty())
            continue;
        int row = static_cast<unsigned char>(record[0]) % kRegisteredSettings;
        values[row] = record.substr(1);
        received[row] = true;
    }
    for (int row = 0; row < kRegisteredSettings; ++row) {
        if (!received[row])
            continue;
        table[row].input_value = values[row].c_str();
        table[row].value = values[row].c_str();
        table[row].report_value = values[row].c_str();
        table[row].unchanged = 0;
    }
    // Registered by the update mode's own registration.
    add_update_checks(table);

    // The first refused value in table order decides; otherwise at least one must have passed.
    int expected = 0;
    for (int row = 0; row < kRegisteredSettings; ++row) {
        if (!received[row])
            continue;
        FUZZ_CHECK(std::strcmp(table[row].name, kSettings[row].web_name) == 0);
        if (judge(kSettings[row], table[row].input_value) == outcome::refused) {
            expected = 0;
            break;
        }
        expected = 1;
    }
    FUZZ_CHECK(check_received(table) == expected);

    for (int row = 0; row < kRegisteredSettings; ++row) {
        if (received[row])
            FUZZ_CHECK(isNumber(values[row].c_str()) == (number_form(values[row]) ? 1 : 0));
    }

    // The two kinds no setting uses, on the same values.
    add_cgi_bean_check(table, "brightness", 7, kCheckPattern, "^(-?[0-9]{1,3}|auto)$");
    add_cgi_bean_check(table, "contrast", 0, kCheckFunction,
                       reinterpret_cast<const void *>(&short_enough));
    int result = check_received(table);
    FUZZ_CHECK(result == 0 || result == 1);
    return 0;
}
