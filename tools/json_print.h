// A JSON string on standard output, escaped as the report escapes its texts: for the tools that
// print JSON for the page (settings-schema, camera-facts).
#pragma once

#include <cstdio>
#include <string_view>

#include "report.h"

inline void print_json_text(std::string_view text) {
    std::putchar('"');
    for (char c : text) {
        char room[kJsonEscapeSize];
        std::string_view escape = json_escape(static_cast<unsigned char>(c), room);
        if (escape.empty())
            std::putchar(c);
        else
            std::fwrite(escape.data(), 1, escape.size(), stdout);
    }
    std::putchar('"');
}
