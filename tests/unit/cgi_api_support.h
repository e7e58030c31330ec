// Helpers of the unit tests of the CGI parameter library: the driver's parameter table, the
// comparison of its rows and a folder whose settings file tests save into. Captured output and the
// file helpers come from test_support.h.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cgi_api.h"
#include "settings_table.h"
#include "test_support.h"

namespace unit {

// The driver's table: 40 empty rows, then the 25 settings registered from key, as the driver
// registers them. A guard row behind the last one shows any write past the table.
struct parameter_table {
    parameter_row rows[kParameterTableRows]{};
    parameter_row guard{};

    parameter_table() { init_cgi_bean(rows, kRegisteredSettings, key); }

    parameter_row &row(const char *name) {
        int index = registered_row(rows, name);
        EXPECT_GE(index, 0) << name << " is not registered";
        return rows[index < 0 ? kParameterTableRows - 1 : index];
    }
    // What the merge does for a received registered name.
    void supply(const char *name, const char *value) {
        parameter_row &target = row(name);
        target.input_value = value;
        target.value = value;
        target.report_value = value;
        target.unchanged = 0;
    }
    // The checks of the update mode, by the driver's own registration.
    void register_update_checks() { add_update_checks(rows); }
};

inline bool same_row(const parameter_row &a, const parameter_row &b) {
    return a.name == b.name && a.input_name == b.input_name && a.input_value == b.input_value &&
           a.conf_key == b.conf_key && a.value == b.value && a.label == b.label &&
           a.report_value == b.report_value && a.check_extra == b.check_extra &&
           a.check_type == b.check_type && a.check_data == b.check_data &&
           a.unchanged == b.unchanged && a.hidden == b.hidden && a.unchecked == b.unchecked;
}

inline bool is_empty_row(const parameter_row &row) {
    return row.name == nullptr && row.input_name == nullptr && row.input_value == nullptr &&
           row.conf_key == nullptr && row.value == nullptr && row.label == nullptr &&
           row.report_value == nullptr && row.check_extra == 0 && row.check_type == 0 &&
           row.check_data == nullptr && row.unchanged == 0 && row.hidden == 0 && row.unchecked == 0;
}

// A private folder for the settings file conf.img, which the tests save into.
class settings_folder : public testing::Test {
  protected:
    temp_folder folder_;
    std::string path_ = folder_.file("conf.img");

    // write_conf's result, and what it printed on standard output.
    int save(const parameter_table &table, const std::string &path, std::string *out) {
        int result = -1;
        *out = stdout_of([&] { result = write_conf(table.rows, path.c_str()); });
        return result;
    }
    // The folder holds the settings file alone: no copy was left behind.
    void expect_only_the_file() {
        EXPECT_EQ(folder_names(folder_.path()), std::vector<std::string>{"conf.img"});
    }
};

} // namespace unit
