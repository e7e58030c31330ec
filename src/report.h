// The report (report.cpp): the parameter table printed as the one JSON object the page reads, and
// the JSON escape of a text, which the page's schema tool prints with too.
#pragma once

#include <cstddef>
#include <string_view>

#include "parameter_table.h"

// The report's output buffer: the 25 settings with names and values of up to 19 characters take
// about 700 bytes; a report that needs more goes out in several pieces.
inline constexpr std::size_t kReportBufferSize = 2048;

enum class report_mode {
    visible_rows = 1, // one JSON object of the rows that are not hidden: the page's report
    every_row = 2,    // one JSON object of every row
    lines = 3,        // label=value lines joined by CR LF
};
// Prints the table in the mode; a mode of no other value prints nothing.
void print_report(report_mode mode, const parameter_row *table);
inline void print_report(int mode, const parameter_row *table) {
    print_report(static_cast<report_mode>(mode), table);
}

// Room for the longest JSON escape of one byte, \u00XX.
inline constexpr std::size_t kJsonEscapeSize = 6;
// Whether the byte stands as it is inside a JSON string: every byte but quote, backslash and the
// control bytes below 0x20. Nearly every byte of a report is one, so the report copies runs of
// them whole and asks json_escape only of the others.
constexpr bool json_as_is(unsigned char byte) {
    return byte >= 0x20 && byte != '"' && byte != '\\';
}
// How the byte stands inside a JSON string: quote, backslash and control bytes escaped (in the
// short form where JSON has one), empty for every other byte, which stands as it is. A \u escape
// is written into room.
inline std::string_view json_escape(unsigned char byte, char (&room)[kJsonEscapeSize]) {
    if (json_as_is(byte))
        return {};
    switch (byte) {
    case '"':
        return "\\\"";
    case '\\':
        return "\\\\";
    case '\r':
        return "\\r";
    case '\n':
        return "\\n";
    case '\t':
        return "\\t";
    default:
        constexpr char kHex[] = "0123456789abcdef";
        room[0] = '\\';
        room[1] = 'u';
        room[2] = '0';
        room[3] = '0';
        room[4] = kHex[byte >> 4];
        room[5] = kHex[byte & 0xF];
        return {room, kJsonEscapeSize};
    }
}
