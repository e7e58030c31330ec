// The CGI parameter library: decoding of the request, the parameter table with its translations
// and JSON report, validation of received values, the preview command string, and the whole-text
// reader and rewriter of KEY=value settings texts (the files themselves are settings_file's).
//
// Every table here is walked from its first row to an end marker (a NULL field), never by a
// count. Rows refer to texts they do not own; nothing is released while a request runs, since the
// process ends after one request.
#pragma once

#include <cstddef>
#include <string_view>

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
    int check_type;           // 0 none, 1 word list, 2 integer range, 3 pattern, 4 validator
    const void *check_data;   // the check's words, range pair, pattern or function
    int unchanged;            // 1 = the request did not supply this row
    int hidden;               // non-zero = left out of the report and of file-to-web translation
    int unchecked;            // 1 = no check registered
};

// A registered setting: its web name and its settings-file key.
struct key_pair {
    const char *web_name;
    const char *conf_key;
};

// Web words of an enumerated setting and, slot for slot, their file values. The word slots end at
// the first NULL, so each slot array is also a NULL-ended word list.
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

// Check kinds of cgi_bean::check_type.
enum check_kind : int {
    kCheckNone = 0,
    kCheckWords = 1,
    kCheckRange = 2,
    kCheckPattern = 3,
    kCheckFunction = 4,
};
using check_function = int (*)(const char *value);

// --- request decoding ---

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
// Merges the list into the table; names beyond the table's capacity are dropped.
int get_input_bean(const cgi_var *vars, cgi_bean *table, std::size_t rows = kParameterTableRows);
// Stores a name that is not registered in the first empty row, never in the table's last row.
void add_input_cgi_bean(cgi_bean *table, const char *name, const char *value,
                        std::size_t rows = kParameterTableRows);

// --- parameter table, translation and report ---

// Registers rows 0..count-1 from pairs; returns the first row after them.
cgi_bean *init_cgi_bean(cgi_bean *table, int count, const key_pair *pairs);
// Index of the registered row with this name, or -1.
int serach_cgi_bean_name(const cgi_bean *table, const char *name);
// input_value of the row received under this name (possibly NULL), or "0" when no row bears it.
const char *serach_cgi_input_value(const cgi_bean *table, const char *name);
// direction non-zero: received web words to file values; 0: file values to web words.
void passing_key_value(cgi_bean *table, const key_value_entry *translations, int direction);
// Mode 1: JSON object of the visible rows; 2: of every row; 3: label=value lines.
void print_dao(int mode, const cgi_bean *table);

// --- validation ---

void add_cgi_bean_check(cgi_bean *table, const char *name, int extra, int kind, const void *data);
// 1 when every received checked value passed and at least one did; 0 after a refusal (its lines
// printed) or when nothing was validated.
int check_Vars(const cgi_bean *table);
int isNumber(const char *text);
int match(const char *value, const char *pattern);

// --- preview command string ---

// KEY=value pairs of the rows with a value, joined by commas; a heap block, or NULL without memory.
char *marge_imgset_string(const cgi_bean *table, const char *reference, int mode);

// --- settings files ---

// Value of the key's first occurrence in the text, in a new 20-byte block (longer values are cut
// to 19 characters); NULL when the text is empty, the key is missing or no "=" follows it.
char *get_sysconf_value(const char *text, const char *key);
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

// --- helpers shared with the other modules ---

// text from pos on, at most n characters (empty when pos is past the end). Used in place of
// string_view::substr, whose throw would link the whole C++ exception runtime into the program.
constexpr std::string_view slice(std::string_view text, std::size_t pos,
                                 std::size_t n = std::string_view::npos) {
    if (pos > text.size())
        return {};
    std::size_t rest = text.size() - pos;
    return {text.data() + pos, n < rest ? n : rest};
}

// A decimal number as strtol reads it (blanks and a sign first, digits up to the first other
// character, 0 without any), saturated to the signed 32-bit range on every platform.
int parse_int32(const char *text);
