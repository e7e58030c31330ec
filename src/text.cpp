// The shared text helpers that need a body of their own (see text.h).
#include "text.h"

#include <cstdint>

int compare_ignoring_case(std::string_view a, std::string_view b) {
    auto lower = [](std::string_view text, std::size_t i) -> int {
        if (i >= text.size())
            return 0;
        auto c = static_cast<unsigned char>(text[i]);
        return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
    };
    // To the end of both: a NUL inside a text is one of its bytes, not its end.
    for (std::size_t i = 0; i < a.size() || i < b.size(); ++i) {
        int left = lower(a, i);
        int right = lower(b, i);
        if (left != right)
            return left - right;
    }
    return 0;
}

int parse_int32(const char *text) {
    // strtol's blanks in the C locale, which the program never leaves.
    const char *c = text;
    while (*c == ' ' || (*c >= '\t' && *c <= '\r'))
        ++c;
    bool negative = *c == '-';
    if (*c == '-' || *c == '+')
        ++c;
    // Accumulated up to one past the largest magnitude, where every longer number stays.
    constexpr std::int64_t kSaturated = std::int64_t{INT32_MAX} + 1;
    std::int64_t magnitude = 0;
    for (; *c >= '0' && *c <= '9'; ++c) {
        magnitude = magnitude * 10 + (*c - '0');
        if (magnitude > kSaturated)
            magnitude = kSaturated;
    }
    if (negative)
        return static_cast<int>(-magnitude);
    return magnitude > INT32_MAX ? INT32_MAX : static_cast<int>(magnitude);
}

std::size_t utf8_sequence(std::string_view text) {
    if (text.empty())
        return 0;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    // The second byte's range is narrower after some leads: that is what rules out the overlong
    // forms, the surrogates and the code points above U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : low;
        high = lead == 0xED ? 0x9F : high;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : low;
        high = lead == 0xF4 ? 0x8F : high;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
    }
    return length;
}

std::size_t utf8_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit)
        return text.size();
    // A sequence that runs over the limit begins at most three bytes before it; only one can.
    for (std::size_t back = 1; back <= 3 && back <= limit; ++back) {
        std::size_t start = limit - back;
        if (start + utf8_sequence(slice(text, start)) > limit)
            return start;
    }
    return limit;
}
