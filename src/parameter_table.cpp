// The parameter table of one request: its registered rows, the merge of the decoded request into
// them, and the lookups by name. The rows refer to the texts of the name table and of the decoded
// request; nothing is copied.
//
// Walks by name end at the first row without a name (the registered rows); walks by input name at
// the first row without one (registered and appended rows), which the merge keeps by never filling
// the table's last row. "serach" in the lookups' names is what the camera's other programs call
// them by.
#include "parameter_table.h"

#include "text.h"

parameter_row *init_cgi_bean(parameter_row *table, int count, const key_pair *pairs) {
    parameter_row *row = table;
    for (int i = 0; i < count; ++i, ++row) {
        *row = parameter_row{};
        row->name = pairs[i].web_name;
        row->input_name = pairs[i].web_name;
        row->label = pairs[i].web_name;
        row->conf_key = pairs[i].conf_key;
        row->unchanged = 1;
        row->unchecked = 1;
    }
    return row;
}

void add_input_cgi_bean(parameter_row *table, const char *name, const char *value,
                        std::size_t rows) {
    // The last row stays empty so that walks by input name always end.
    for (std::size_t row = 0; row + 1 < rows; ++row) {
        if (table[row].input_name == nullptr) {
            table[row].input_name = name;
            table[row].input_value = value;
            table[row].value = value;
            table[row].report_value = value;
            return;
        }
    }
}

int get_input_bean(const cgi_var *vars, parameter_row *table, std::size_t rows) {
    int merged = 0;
    for (const cgi_var *var = vars; var->name != nullptr && var->value != nullptr; ++var) {
        int row = registered_row(table, var->name);
        if (row >= 0) {
            table[row].input_value = var->value;
            table[row].value = var->value;
            table[row].report_value = var->value;
            table[row].unchanged = 0;
        } else {
            add_input_cgi_bean(table, var->name, var->value, rows);
        }
        ++merged;
    }
    return merged;
}

int registered_row(const parameter_row *table, const char *name) {
    for (int row = 0; table[row].name != nullptr; ++row) {
        if (same(table[row].name, name))
            return row;
    }
    return -1;
}

const char *received_value(const parameter_row *table, const char *name) {
    for (const parameter_row *row = table; row->input_name != nullptr; ++row) {
        if (same(row->input_name, name))
            return row->input_value;
    }
    // Callers tell "not a row at all" from "registered but not received" (NULL) by this text.
    return "0";
}
