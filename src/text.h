// Small text helpers that the modules share. None of them allocates or prints.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

// A text of at most N bytes held in place and ended by a NUL, for the fixed-size fields that are
// filled from files and the system; whoever fills it stops at N.
template <std::size_t N> struct bounded_text {
    char text[N + 1];
    std::string_view view() const { return text; }
};

// A constant text of at most N bytes kept in the table row that holds it, not pointed at: every
// pointer in a table is a relocation that the dynamic loader makes at every start of the program,
// and onvif.cgi starts for every poll of a recorder. Made only when compiling.
template <std::size_t N> class fixed_text {
  public:
    constexpr fixed_text() = default;
    template <std::size_t M> consteval fixed_text(const char (&text)[M]) : size_(M - 1) {
        static_assert(M - 1 <= N, "the text fits its room");
        for (std::size_t i = 0; i < size_; ++i)
            text_[i] = text[i];
    }
    constexpr std::string_view view() const { return {text_, size_}; }
    constexpr operator std::string_view() const { return view(); }
    constexpr std::size_t size() const { return size_; }
    constexpr bool empty() const { return size_ == 0; }
    constexpr const char *data() const { return text_; }
    constexpr char operator[](std::size_t i) const { return text_[i]; }

  private:
    char text_[N] = {};
    std::size_t size_ = 0;
};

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

// The text without the blanks around it (space, tab, CR, LF: those XML and HTTP allow there).
constexpr std::string_view trimmed(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t first = 0;
    std::size_t end = text.size();
    while (first < end && blank(text[first]))
        ++first;
    while (end > first && blank(text[end - 1]))
        --end;
    return {text.data() + first, end - first};
}

// Case-blind comparison of ASCII letters, the shorter text read on as NUL bytes: 0 when equal,
// else the difference of the first differing lower-cased bytes.
int compare_ignoring_case(std::string_view a, std::string_view b);

// A decimal number as strtol reads it (blanks and a sign first, digits up to the first other
// character, 0 without any), saturated to the signed 32-bit range on every platform.
int parse_int32(const char *text);

// The length of the well-formed UTF-8 sequence that text begins with (1 for an ASCII byte), or 0
// when it begins with none (a stray byte, an overlong form, a surrogate, a sequence cut short).
std::size_t utf8_sequence(std::string_view text);
// The length of the longest start of text, at most limit bytes, that does not end inside a
// well-formed UTF-8 sequence.
std::size_t utf8_prefix(std::string_view text, std::size_t limit);
