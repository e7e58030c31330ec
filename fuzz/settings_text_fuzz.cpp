// Fuzz target of the whole-text settings reader and rewriter: get_sysconf_value and
// get_replace_conf on any settings text, key and value.
//
// Input: key, NUL, new value, NUL, settings text (a NUL inside it ends the text, as a NUL in a
// file does for the reader).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cgi_api.h"
#include "support.h"

namespace {

// Where the key's value lies, by the file format's rules: the first occurrence of the key, an
// equals sign right behind it, then a quoted value up to the next quote or a plain one up to the
// line feed, or to the end of the text. False when there is no value to read.
bool locate(std::string_view text, std::string_view key, std::size_t *start, std::size_t *end) {
    if (text.empty() || key.empty())
        return false;
    std::size_t at = text.find(key);
    if (at == std::string_view::npos || at + key.size() >= text.size() ||
        text[at + key.size()] != '=')
        return false;
    *start = at + key.size() + 1;
    char terminator = '\n';
    if (*start < text.size() && text[*start] == '"') {
        ++*start;
        terminator = '"';
    }
    *end = text.find(terminator, *start);
    if (*end == std::string_view::npos)
        *end = text.size();
    return true;
}

// The length of the well-formed UTF-8 sequence at the start of text, by decoding it: 0 when none
// begins there (a stray byte, an overlong form, a surrogate, a code point above U+10FFFF).
std::size_t sequence_at(std::string_view text) {
    auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80)
        return 1;
    std::size_t length = lead >= 0xF8   ? 0
                         : lead >= 0xF0 ? 4
                         : lead >= 0xE0 ? 3
                         : lead >= 0xC0 ? 2
                                        : 0;
    if (length == 0 || length > text.size())
        return 0;
    std::uint32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (next & 0x3F);
    }
    constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

// The value as the value string holds it: whole when it fits, else the characters (a stray byte
// counting as one) that fit whole in limit bytes.
std::string held(std::string_view value, std::size_t limit) {
    if (value.size() <= limit)
        return std::string(value);
    std::size_t cut = 0;
    for (;;) {
        std::size_t length = sequence_at(value.substr(cut));
        length = length == 0 ? 1 : length;
        if (cut + length > limit)
            return std::string(value.substr(0, cut));
        cut += length;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    auto parts = fuzz::split(fuzz::as_text(data, size), 3);
    const std::string &key = parts[0];
    const std::string &new_value = parts[1];
    std::string text = parts[2].substr(0, parts[2].find('\0'));

    std::size_t start = 0, end = 0;
    bool found = locate(text, key, &start, &end);

    char *value = get_sysconf_value(text.c_str(), key.c_str());
    FUZZ_CHECK((value != nullptr) == found);
    if (value != nullptr) {
        // The value string holds 19 bytes: a longer value is cut before the character that would
        // not fit whole, never written past it.
        std::string expected =
            held(std::string_view(text).substr(start, end - start), kValueStringSize - 1);
        FUZZ_CHECK(expected == value);
        std::free(value);
    }

    char *block = fuzz::heap_text(text);
    char *replaced = get_replace_conf(block, key.c_str(), new_value.c_str());
    if (replaced == nullptr) {
        // A failed replacement leaves the given block whole and valid.
        FUZZ_CHECK(!found);
        FUZZ_CHECK(text == block);
        std::free(block);
        return 0;
    }
    FUZZ_CHECK(found);
    // Every byte before the old value and every byte of the tail stay as they were.
    std::string expected = text.substr(0, start) + new_value + text.substr(end);
    FUZZ_CHECK(expected == replaced);
    std::free(replaced);
    return 0;
}
