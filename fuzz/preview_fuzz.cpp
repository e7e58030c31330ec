// Fuzz target of the preview command string: preview_command on any values, in both modes,
// with any reference text, appended rows behind the registered ones included.
//
// Input: NUL-separated records. The first record is the mode byte (odd: mode 1, even: the
// white-balance save rule) and the reference text; in each later record the first byte picks a
// registered setting (below 200) or appends a row that is not registered (200 and above), and
// the rest is its working value.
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

// The string by its rules: a piece per row with a value, in table order up to the first row
// without a settings key, then a comma when the next row has one; each pair and each comma is
// appended whole or ends the walk once it would pass 511 characters.
std::string expected_string(const parameter_row *table, const std::string &reference, int mode) {
    std::string result;
    const std::size_t limit = kPreviewStringSize - 1;
    for (const parameter_row *row = table; row->conf_key != nullptr; ++row) {
        if (row->value == nullptr)
            continue;
        std::string pair;
        if (mode != 1 && std::strcmp(row->conf_key, "2A_AWB_EN") == 0)
            pair = reference == row->value ? "" : "2A_WB_SAVE=1";
        else
            pair = std::string(row->conf_key) + "=" + row->value;
        if (result.size() + pair.size() > limit)
            break;
        result += pair;
        if (row[1].conf_key != nullptr) {
            if (result.size() + 1 > limit)
                break;
            result += ",";
        }
    }
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::vector<std::string> records = fuzz::split_all(fuzz::as_text(data, size));
    int mode = !records[0].empty() && (static_cast<unsigned char>(records[0][0]) & 1) == 0 ? 0 : 1;
    std::string reference = records[0].empty() ? "" : records[0].substr(1);

    parameter_row table[kParameterTableRows] = {};
    init_cgi_bean(table, kRegisteredSettings, key);
    std::size_t appended = kRegisteredSettings;
    for (std::size_t i = 1; i < records.size(); ++i) {
        const std::string &record = records[i];
        if (record.empty())
            continue;
        auto pick = static_cast<unsigned char>(record[0]);
        const char *value = record.c_str() + 1;
        if (pick < 200) {
            table[pick % kRegisteredSettings].value = value;
        } else if (appended + 1 < kParameterTableRows) {
            table[appended].input_name = value;
            table[appended].value = value;
            ++appended;
        }
    }
    char *command = preview_command(table, reference.c_str(), mode);
    FUZZ_CHECK(command != nullptr);
    FUZZ_CHECK(std::strlen(command) < kPreviewStringSize);
    FUZZ_CHECK(expected_string(table, reference, mode) == command);
    std::free(command);
    return 0;
}
