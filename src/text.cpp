// The shared text helpers that need a body of their own (see text.h).
#include "text.h"

#include <cstdint>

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
