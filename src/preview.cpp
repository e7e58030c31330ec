// The preview command string: what the image daemon is sent to show settings without storing
// them. The pairs follow the table's order under their settings-file keys; a comma follows a pair
// whenever the next row has a key, so the string may end with one, and the daemon takes it as it
// stands, trailing comma included. "marge" is the name the camera's other programs call it by.
// Modes other than 1 (white_balance_by_save) are the module's too, but no request asks for them:
// only the unit tests and the preview fuzz target call them.
#include "preview.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "settings_table.h"
#include "text.h"

char *preview_command(const parameter_row *table, const char *reference, preview_mode mode) {
    auto *result = static_cast<char *>(std::calloc(kPreviewStringSize, 1));
    if (result == nullptr)
        return nullptr;
    std::size_t length = 0;
    // Appends whole or not at all, keeping the terminator inside the buffer.
    auto append = [&](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
        std::size_t more = a.size() + b.size() + c.size();
        if (length + more > kPreviewStringSize - 1)
            return false;
        for (std::string_view piece : {a, b, c}) {
            if (piece.empty())
                continue; // a missing piece has no storage to copy from
            std::memcpy(result + length, piece.data(), piece.size());
            length += piece.size();
        }
        return true;
    };
    for (const parameter_row *row = table; row->conf_key != nullptr; ++row) {
        if (row->value == nullptr)
            continue;
        bool appended = true;
        if (mode == preview_mode::white_balance_by_save &&
            same(row->conf_key, kWhiteBalanceSetting.conf_key)) {
            // A changed white balance is saved by the daemon itself rather than set directly.
            if (reference == nullptr || !same(row->value, reference))
                appended = append(kWhiteBalanceSaveCommand);
        } else {
            appended = append(row->conf_key, "=", row->value);
        }
        if (!appended || (row[1].conf_key != nullptr && !append(",")))
            break;
    }
    result[length] = '\0';
    return result;
}
