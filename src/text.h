// Small text helpers that the modules share. None of them allocates or prints.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

// text from pos on, at most n characters (empty when pos is past the end). Used in place of
// string_view::substr, whose throw would link the whole C++ exception runtime into the program.
constexpr std::string_view slice(std::string_view text, std::size_t pos,
                                 std::size_t n = std::string_view::npos) {
    if (pos > text.size())
        return {};
    std::size_t rest = text.size() - pos;
    return {text.data() + pos, n < rest ? n : rest};
}

// Byte-for-byte equality of two C strings. Most texts compared differ in their first byte, which
// needs no call.
inline bool same(const char *a, const char *b) {
    return *a == *b && std::strcmp(a, b) == 0;
}

// A decimal number as strtol reads it (blanks and a sign first, digits up to the first other
// character, 0 without any), saturated to the signed 32-bit range on every platform.
int parse_int32(const char *text);

// The length of the well-formed UTF-8 sequence that text begins with (1 for an ASCII byte), or 0
// when it begins with none (a stray byte, an overlong form, a surrogate, a sequence cut short).
std::size_t utf8_sequence(std::string_view text);
// The length of the longest start of text, at most limit bytes, that does not end inside a
// well-formed UTF-8 sequence.
std::size_t utf8_prefix(std::string_view text, std::size_t limit);
