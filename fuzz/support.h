// What the fuzz targets share: splitting one input into texts, a check that aborts (libFuzzer
// and the replay both report an abort as a failed input), and a quiet standard output, since the
// functions under test print their refusals there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// The input as text. C strings end at their first NUL, so the targets use NUL bytes to separate
// the texts of one input: a key and a value can hold any other byte.
std::string_view as_text(const std::uint8_t *data, std::size_t size);

// Splits at the first `parts - 1` NUL bytes; the last part keeps every byte behind them (NULs
// included). Missing parts are empty.
std::vector<std::string> split(std::string_view input, std::size_t parts);

// Splits at every NUL byte; empty parts are kept.
std::vector<std::string> split_all(std::string_view input);

// A malloc'd copy of the text with its terminator, in a block of exactly that size, for the
// functions that take over or free the block they are given.
char *heap_text(const std::string &text);

// Sends standard output to /dev/null once.
void quiet_stdout();

[[noreturn]] void failed(const char *condition, const char *file, int line);

} // namespace fuzz

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition))                                                                          \
            ::fuzz::failed(#condition, __FILE__, __LINE__);                                        \
    } while (0)
