// Validation of received values (checks.cpp): the checks attached to the registered rows, the
// update mode's registration of them from the settings table, and the run over them.
#pragma once

#include <cstddef>

#include "parameter_table.h"
#include "settings_table.h"
#include "status.h"

using check_function = int (*)(const char *value);

// The refusal lines of a word-list and a range check, each ended by "\r\n": the name of the row,
// then for a range the value and the bounds as the check saw them.
inline constexpr char kRefusedWordLine[] = "%s parameter not vaild\r\n";
inline constexpr char kRefusedNumberLine[] = "%s parameter must number\r\n";
inline constexpr char kRefusedRangeLine[] = "%s parameter out of range\r\n";
inline constexpr char kRefusedValueLine[] = "check_value = %d\r\n";
inline constexpr char kRefusedBoundsLine[] = "check_range = %p ~ %p\r\n";

void add_cgi_bean_check(parameter_row *table, const char *name, int extra, check_kind kind,
                        const void *data);
inline void add_cgi_bean_check(parameter_row *table, const char *name, int extra, int kind,
                               const void *data) {
    add_cgi_bean_check(table, name, extra, static_cast<check_kind>(kind), data);
}
// Registers the update mode's check of every registered setting, as its row in kSettings says.
void add_update_checks(parameter_row *table);
// Why a received value was refused.
enum class refusal_reason {
    nothing_checked, // no received value has a check: nothing would change
    not_a_word,      // not one of the row's words
    not_a_number,    // not the form of a number, or longer than its range's longest form
    out_of_range,    // a number outside the row's bounds
    not_valid,       // refused by a pattern or a check function
};

// The first refusal of a run over the rows: the row (NULL when nothing was checked), the reason,
// and for out_of_range the number the check read.
struct check_refusal {
    const parameter_row *row = nullptr;
    refusal_reason reason = refusal_reason::nothing_checked;
    int number = 0;
};

// The run over the received checked values, stopping at the first refusal: ok when every one
// passed and at least one did, else refused with *refusal filled. Prints nothing.
status check_rows(const parameter_row *table, check_refusal *refusal);
// The lines a refusal has always been answered with (none for nothing_checked).
void print_refusal(const check_refusal &refusal);
// check_rows with its lines: 1 when every received checked value passed and at least one did; 0
// after a refusal (its lines printed) or when nothing was validated. A pattern check also prints
// the value and the pattern before it runs.
int check_received(const parameter_row *table);
// 1 when the text has the form of a number (digits, one point anywhere, a minus sign first), else
// 0.
int isNumber(const char *text);
// 1 when the extended regular expression matches anywhere in the value, else 0.
int match(const char *value, const char *pattern);

// The form a number takes once its check has read it: one that passes is stored, previewed and
// logged as the decimal its check read ("007" as 7, "1.5" as 1, the empty text as 0), never as the
// text received; one whose text is longer than a sign and the digits of the wider bound of its
// range is refused.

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

// The received numbers in normal form: every received row of a range check gets the decimal its
// check read, in texts (one slot per registered row), as its input, working and report value.
// Call it after check_received or check_rows has passed them.
struct number_texts {
    char text[kRegisteredSettings][kNumberTextSize];
};
void write_numbers_in_normal_form(parameter_row *table, number_texts *texts);

// What a range check accepts: the bounds of its pair, given in either order.
struct accepted_range {
    int low;
    int high;
};
constexpr accepted_range range_of(int first, int second) {
    return first < second ? accepted_range{first, second} : accepted_range{second, first};
}
