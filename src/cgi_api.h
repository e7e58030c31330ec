// The CGI parameter library, the module `cgi_api`: what the driver does to one request's
// parameter table, in the order a request meets it. Each group below is one source file:
//
//   cgi_input.cpp        decoding of the query string or form body into name/value pairs
//   parameter_table.cpp  the registered rows, the merge of the pairs into them, the lookups
//   checks.cpp           validation of received values
//   report.cpp           translation between web words and file values, and the report
//   preview.cpp          the preview command string
//   settings_text.cpp    the whole-text reader and rewriter of KEY=value settings texts (the
//                        files themselves are settings_file's)
//
// Every table here is walked from its first row to an end marker (a NULL field), never by a
// count. Rows refer to texts they do not own; nothing is released while a request runs, since the
// process ends after one request. The results are those the page and the driver have always
// relied on and are said above each function; the helpers behind them return a status.
#pragma once

#include <cstddef>

#include "text.h"

// Rows of the driver's parameter table: 25 registered settings, at most 14 appended names, and
// at least one empty row that ends every walk by input name.
inline constexpr std::size_t kParameterTableRows = 40;
// Size of a value string from the whole-text reader: 19 characters and the terminator.
inline constexpr std::size_t kValueStringSize = 20;
// Web words of one translation record.
inline constexpr std::size_t kTranslationWords = 10;
// The preview command string: at most 511 characters and the terminator.
inline constexpr std::size_t kPreviewStringSize = 512;
// The report's output buffer: the 25 settings with names and values of up to 19 characters take
// about 700 bytes; a report that needs more goes out in several pieces.
inline constexpr std::size_t kReportBufferSize = 2048;

// Kinds of check, the values of cgi_bean::check_type.
enum check_kind : int {
    kCheckNone = 0,
    kCheckWords = 1,    // data: words, ended by a NULL pointer
    kCheckRange = 2,    // data: two ints, the lower bound and then the upper bound
    kCheckPattern = 3,  // data: a POSIX extended regular expression
    kCheckFunction = 4, // data: a check_function
};
using check_function = int (*)(const char *value);

// One row of the parameter table.
struct cgi_bean {
    const char *name;         // registered web name; NULL in appended and empty rows
    const char *input_name;   // name a value arrives under; NULL only in empty rows
    const char *input_value;  // received value as decoded; NULL = not received
    const char *conf_key;     // key in the settings file; NULL in appended and empty rows
    const char *value;        // working value (received, then file form, then stored)
    const char *label;        // name in the report; NULL in appended and empty rows
    const char *report_value; // value in the report
    int check_extra;          // spare word of the check registration; nothing reads it
    check_kind check_type;
    const void *check_data; // the check's words, range pair, pattern or function
    int unchanged;          // 1 = the request did not supply this row
    int hidden;             // non-zero = left out of the report and of file-to-web translation
    int unchecked;          // 1 = no check registered
};

// A registered setting: its web name and its settings-file key.
struct key_pair {
    const char *web_name;
    const char *conf_key;
};

// Web words of an enumerated setting and, slot for slot, their file values. The words fill the
// slots from the first; a walk over them ends at the first NULL slot or after the last.
struct key_value_entry {
    const char *name;
    const char *web_words[kTranslationWords];
    const char *conf_words[kTranslationWords];
};

// One decoded request variable; a list of them ends with a NULL name.
struct cgi_var {
    char *name;
    char *value;
};

// --- request decoding (cgi_input.cpp) ---

// Decodes the query string (GET, HEAD) or form body (POST). Returns a new list ended by a NULL
// name and stores the number of pairs in *count, or prints one refusal line and returns NULL.
cgi_var *getCGIvars(int *count);
// The variable's value, or "(NULL)" when it is not set; never NULL.
const char *gogetenv(const char *name);
// Case-blind comparison: 0 when equal, else the difference of the first differing lower-cased
// bytes.
int strcmpci(const char *a, const char *b);
// Decodes %-escapes in place; a "%" cut short by the end of the string is kept as it stands.
void unescape_url(char *url);
// The byte that two hex digits stand for (other characters enter the same arithmetic).
char x2c(const char *what);

// --- the parameter table (parameter_table.cpp) ---

// Registers rows 0..count-1 from pairs; returns the first row after them.
cgi_bean *init_cgi_bean(cgi_bean *table, int count, const key_pair *pairs);
// Merges the list into the table; names beyond the table's capacity are dropped. Returns the
// number of pairs merged.
int get_input_bean(const cgi_var *vars, cgi_bean *table, std::size_t rows = kParameterTableRows);
// Stores a name that is not registered in the first empty row, never in the table's last row.
void add_input_cgi_bean(cgi_bean *table, const char *name, const char *value,
                        std::size_t rows = kParameterTableRows);
// Index of the registered row with this name, or -1.
int serach_cgi_bean_name(const cgi_bean *table, const char *name);
// input_value of the row received under this name (possibly NULL), or "0" when no row bears it.
const char *serach_cgi_input_value(const cgi_bean *table, const char *name);

// --- validation (checks.cpp) ---

// The refusal lines of a word-list and a range check, each ended by "\r\n": the name of the row,
// then for a range the value and the bounds as the check saw them.
inline constexpr char kRefusedWordLine[] = "%s parameter not vaild\r\n";
inline constexpr char kRefusedNumberLine[] = "%s parameter must number\r\n";
inline constexpr char kRefusedRangeLine[] = "%s parameter out of range\r\n";
inline constexpr char kRefusedValueLine[] = "check_value = %d\r\n";
inline constexpr char kRefusedBoundsLine[] = "check_range = %p ~ %p\r\n";

void add_cgi_bean_check(cgi_bean *table, const char *name, int extra, check_kind kind,
                        const void *data);
inline void add_cgi_bean_check(cgi_bean *table, const char *name, int extra, int kind,
                               const void *data) {
    add_cgi_bean_check(table, name, extra, static_cast<check_kind>(kind), data);
}
// 1 when every received checked value passed and at least one did; 0 after a refusal (its lines
// printed) or when nothing was validated.
int check_Vars(const cgi_bean *table);
// 1 when the text has the form of a number (digits, one point anywhere, a minus sign first), else
// 0.
int isNumber(const char *text);
// 1 when the extended regular expression matches anywhere in the value, else 0.
int match(const char *value, const char *pattern);

// --- translation and report (report.cpp) ---

enum class translation {
    to_web,  // stored file values of every visible row become web words in report_value
    to_file, // received web words of the supplied rows become file values in value
};
void passing_key_value(cgi_bean *table, const key_value_entry *translations, translation direction);
// direction non-zero: received web words to file values; 0: file values to web words.
inline void passing_key_value(cgi_bean *table, const key_value_entry *translations, int direction) {
    passing_key_value(table, translations,
                      direction != 0 ? translation::to_file : translation::to_web);
}

enum class report_mode {
    visible_rows = 1, // one JSON object of the rows that are not hidden: the page's report
    every_row = 2,    // one JSON object of every row
    lines = 3,        // label=value lines joined by CR LF
};
// Prints the table in the mode; a mode of no other value prints nothing.
void print_dao(report_mode mode, const cgi_bean *table);
inline void print_dao(int mode, const cgi_bean *table) {
    print_dao(static_cast<report_mode>(mode), table);
}

// --- preview command string (preview.cpp) ---

// The image daemon's own command that saves the white balance it runs on: the first message of a
// save, and what the preview string may carry in place of a white balance.
inline constexpr char kWhiteBalanceSaveCommand[] = "2A_WB_SAVE=1";

enum class preview_mode {
    every_pair,            // mode 1: every row with a value gives its own pair
    white_balance_by_save, // any other mode: a white balance that differs from the reference is
                           // sent as the daemon's save command instead of its own pair
};
// KEY=value pairs of the rows with a value, joined by commas; a heap block, or NULL without memory.
char *marge_imgset_string(const cgi_bean *table, const char *reference, preview_mode mode);
inline char *marge_imgset_string(const cgi_bean *table, const char *reference, int mode) {
    return marge_imgset_string(table, reference,
                               mode == 1 ? preview_mode::every_pair
                                         : preview_mode::white_balance_by_save);
}

// --- settings texts (settings_text.cpp) ---

// Value of the key's first occurrence in the text, in a new 20-byte block (longer values are cut
// to 19 characters); NULL when the text is empty, the key is missing or no "=" follows it.
char *get_sysconf_value(const char *text, const char *key);
// The same lookup in the file; NULL also when it cannot be read whole.
char *get_conf_value(const char *key, const char *path);
// Fills value and report_value of the registered rows; 1 when the file was read whole, else 0.
// Each field found gets a value string of its own; those of one call are slots of one block, in
// row order, value before report value, so the first value string a call sets is that block.
int get_conf(cgi_bean *table, const char *path);
// Replaces the key's value inside the heap text; returns the (possibly moved) block, or NULL with
// the text untouched when the key cannot be replaced or no memory is left.
char *get_replace_conf(char *text, const char *key, const char *new_value);
// Saves the changed rows into the settings file, every other byte kept; 1 when saved or nothing
// to save, 0 on failure (its line printed).
int write_conf(const cgi_bean *table, const char *path);
