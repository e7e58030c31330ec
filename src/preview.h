// The preview command string (preview.cpp): what the image daemon is sent to show settings
// without storing them.
#pragma once

#include <cstddef>

#include "parameter_table.h"

// The preview command string: at most 511 characters and the terminator.
inline constexpr std::size_t kPreviewStringSize = 512;

// The image daemon's own command that saves the white balance it runs on: the first message of a
// save, and what the preview string may carry in place of a white balance.
inline constexpr char kWhiteBalanceSaveCommand[] = "2A_WB_SAVE=1";

enum class preview_mode {
    every_pair,            // mode 1: every row with a value gives its own pair
    white_balance_by_save, // any other mode: a white balance that differs from the reference is
                           // sent as the daemon's save command instead of its own pair
};
// KEY=value pairs of the rows with a value, joined by commas; a heap block, or NULL without memory.
char *preview_command(const parameter_row *table, const char *reference, preview_mode mode);
inline char *preview_command(const parameter_row *table, const char *reference, int mode) {
    return preview_command(table, reference,
                           mode == 1 ? preview_mode::every_pair
                                     : preview_mode::white_balance_by_save);
}
