// Helpers shared by the unit tests of the CGI parameter library: captured standard output, a
// private temporary folder, whole-file reads and writes, and the driver's parameter table.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "cgi_api.h"
#include "sensor.h"

namespace cgi_test {

// What f printed on standard output. stdout is flushed on both sides so that nothing printed
// before or after leaks into the capture.
template <typename F> std::string stdout_of(F &&f) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// A folder of its own under /tmp for one test, removed with everything in it afterwards.
class temp_folder {
  public:
    temp_folder() {
        char pattern[] = "/tmp/cgi_api_test.XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    temp_folder(const temp_folder &) = delete;
    temp_folder &operator=(const temp_folder &) = delete;
    ~temp_folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string &path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  private:
    std::string path_;
};

inline void write_file(const std::string &path, std::string_view content) {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
    ASSERT_EQ(std::fclose(file), 0);
}

inline std::string read_file(const std::string &path) {
    std::string content;
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        ADD_FAILURE() << "cannot read " << path;
        return content;
    }
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        content.append(buffer, got);
    std::fclose(file);
    return content;
}

// Names in a folder, sorted, so a test can see that no temporary copy was left behind.
inline std::vector<std::string> folder_names(const std::string &folder) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline ino_t inode_of(const std::string &path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// The driver's table: 40 empty rows, then the 25 settings registered from key. A guard row
// behind the last one shows any write past the table.
struct parameter_table {
    cgi_bean rows[kParameterTableRows]{};
    cgi_bean guard{};

    parameter_table() { init_cgi_bean(rows, kRegisteredSettings, key); }

    cgi_bean &row(const char *name) {
        int index = serach_cgi_bean_name(rows, name);
        EXPECT_GE(index, 0) << name << " is not registered";
        return rows[index < 0 ? kParameterTableRows - 1 : index];
    }
    // What the merge does for a received registered name.
    void supply(const char *name, const char *value) {
        cgi_bean &target = row(name);
        target.input_value = value;
        target.value = value;
        target.report_value = value;
        target.unchanged = 0;
    }
    // The checks of the update mode, registered as the driver does.
    void register_update_checks() {
        for (const setting_check *check = update_checks; check->name != nullptr; ++check)
            add_cgi_bean_check(rows, check->name, 0, check->kind,
                               check->kind == kCheckWords ? accepted_words(*check) : check->data);
    }
};

inline bool same_row(const cgi_bean &a, const cgi_bean &b) {
    return a.name == b.name && a.input_name == b.input_name && a.input_value == b.input_value &&
           a.conf_key == b.conf_key && a.value == b.value && a.label == b.label &&
           a.report_value == b.report_value && a.check_extra == b.check_extra &&
           a.check_type == b.check_type && a.check_data == b.check_data &&
           a.unchanged == b.unchanged && a.hidden == b.hidden && a.unchecked == b.unchecked;
}

inline bool is_empty_row(const cgi_bean &row) {
    return row.name == nullptr && row.input_name == nullptr && row.input_value == nullptr &&
           row.conf_key == nullptr && row.value == nullptr && row.label == nullptr &&
           row.report_value == nullptr && row.check_extra == 0 && row.check_type == 0 &&
           row.check_data == nullptr && row.unchanged == 0 && row.hidden == 0 && row.unchecked == 0;
}

// A test name from free text: letters and digits kept, everything else an underscore.
inline std::string test_name(std::string_view text) {
    std::string name;
    for (char c : text)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name.empty() ? "empty" : name;
}

} // namespace cgi_test
