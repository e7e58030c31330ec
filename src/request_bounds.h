// What the program takes of a request before it does any work with it, and the form a number
// takes once its check has read it. A client that speaks the program's protocol never meets
// these bounds: the page sends each setting as the decimal or the word it stands for, and a whole
// form is a few hundred bytes.
//
// - A form body is refused unread when its Content-Length is over kRequestBodyLimit, and its
//   bytes must arrive within kBodyReadSeconds, after which the request is answered and ends: a
//   body sent slowly, or never finished, holds no process for longer.
// - A number is refused when its text is longer than a sign and the digits of the wider bound of
//   its range; one that passes is stored, previewed and logged as the decimal its check read
//   ("007" as 7, "1.5" as 1, the empty text as 0), never as the text received.
#pragma once

#include <cstddef>
#include <string_view>

#include "parameter_table.h"
#include "settings_table.h"

// The longest text a number between the bounds needs: a sign and the digits of the wider bound
// (4 for 0 to 255, so "-255" and "0007" go on to the range check, and "00007" does not).
constexpr std::size_t longest_number_form(int low, int high) {
    auto digits = [](long long number) {
        std::size_t count = 1;
        for (long long magnitude = number < 0 ? -number : number; magnitude >= 10; magnitude /= 10)
            ++count;
        return count;
    };
    std::size_t a = digits(low);
    std::size_t b = digits(high);
    return 1 + (a > b ? a : b);
}

// A decimal of any 32-bit value and its terminator: "-2147483648".
inline constexpr std::size_t kNumberTextSize = 12;

// The form body's bound: about twice the longest body a sound client sends, below.
inline constexpr std::size_t kRequestBodyLimit = 4096;
// The seconds a form body may take to arrive whole, counted from the first read.
inline constexpr int kBodyReadSeconds = 5;

namespace request_detail {

// Room for the control parameters ("&reset=1&reload=1&preview=1") and their separators.
inline constexpr std::size_t kControlRoom = 64;

constexpr std::size_t longest_value(const setting &row) {
    if (row.check != kCheckWords)
        return longest_number_form(row.range[0], row.range[1]);
    std::size_t longest = 0;
    for (const setting_word &word : row.words) {
        std::size_t length = std::string_view(word.web).size();
        longest = length > longest ? length : longest;
    }
    return longest;
}

// Every setting once with its longest value, every byte of name and value %-escaped (three bytes
// each), the separators and the control parameters.
constexpr std::size_t longest_sound_request() {
    std::size_t size = kControlRoom;
    for (const setting &row : kSettings)
        size += 3 * (std::string_view(row.web_name).size() + 1 + longest_value(row)) + 1;
    return size;
}

} // namespace request_detail

static_assert(2 * request_detail::longest_sound_request() <= kRequestBodyLimit,
              "the body bound leaves a sound request room to spare");

// The received numbers in normal form: every received row of a range check gets the decimal its
// check read, in texts (one slot per registered row), as its input, working and report value.
// Call it after check_received has passed them.
struct number_texts {
    char text[kRegisteredSettings][kNumberTextSize];
};
void write_numbers_in_normal_form(parameter_row *table, number_texts *texts);
