// The parameter table of one request (parameter_table.cpp): its rows, their registration from the
// name table, the merge of the decoded request into them, and the lookups by name.
//
// Every table is walked from its first row to an end marker (a NULL field), never by a count.
// Rows refer to texts they do not own; nothing is released while a request runs, since the
// process ends after one request.
#pragma once

#include <cstddef>

#include "cgi_input.h"

// Rows of the driver's parameter table: 25 registered settings, at most 14 appended names, and
// at least one empty row that ends every walk by input name.
inline constexpr std::size_t kParameterTableRows = 40;

// Kinds of check, the values of parameter_row::check_type; checks.h registers and runs them.
enum check_kind : int {
    kCheckNone = 0,
    kCheckWords = 1,    // data: words, ended by a NULL pointer
    kCheckRange = 2,    // data: two ints, the lower bound and then the upper bound
    kCheckPattern = 3,  // data: a POSIX extended regular expression
    kCheckFunction = 4, // data: a check_function
};

// One row of the parameter table.
struct parameter_row {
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

// Registers rows 0..count-1 from pairs; returns the first row after them.
parameter_row *init_cgi_bean(parameter_row *table, int count, const key_pair *pairs);
// Merges the list into the table; names beyond the table's capacity are dropped. Returns the
// number of pairs merged.
int get_input_bean(const cgi_var *vars, parameter_row *table,
                   std::size_t rows = kParameterTableRows);
// Stores a name that is not registered in the first empty row, never in the table's last row.
void add_input_cgi_bean(parameter_row *table, const char *name, const char *value,
                        std::size_t rows = kParameterTableRows);
// Index of the registered row with this name, or -1.
int registered_row(const parameter_row *table, const char *name);
// input_value of the row received under this name (possibly NULL), or "0" when no row bears it.
const char *received_value(const parameter_row *table, const char *name);
