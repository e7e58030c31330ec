// Fuzz target of the %-escape decoder: unescape_url on any text (short escapes at the end, "%%",
// non-hex digits), and x2c on any two bytes.
#include <cstdint>
#include <cstring>
#include <string>

#include "cgi_api.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    std::string text(input.substr(0, input.find('\0')));

    // Decoded in place, in a block of exactly its own size, so a step past the end is seen.
    auto *block = new char[text.size() + 1];
    std::memcpy(block, text.c_str(), text.size() + 1);
    unescape_url(block);
    std::size_t decoded = std::strlen(block);
    FUZZ_CHECK(decoded <= text.size());
    // Without escapes the text stays as it was.
    if (text.find('%') == std::string::npos)
        FUZZ_CHECK(text == block);
    delete[] block;

    // x2c reads two bytes and nothing else; hex digits of either case give their value.
    if (size >= 2) {
        auto *pair = new char[2];
        std::memcpy(pair, data, 2);
        unsigned char byte = static_cast<unsigned char>(x2c(pair));
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return -1;
        };
        if (hex(pair[0]) >= 0 && hex(pair[1]) >= 0)
            FUZZ_CHECK(byte == 16 * hex(pair[0]) + hex(pair[1]));
        delete[] pair;
    }
    return 0;
}
