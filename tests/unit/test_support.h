// Helpers that every unit test may use: what a call printed on standard output or error, a
// private temporary folder, whole-file reads and writes, the facts of a file that show
// whether it was replaced or left alone, and a wait for a process to wait for a lock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace unit {

// What f printed on standard output. The stream is flushed on both sides so that nothing printed
// before or after leaks into the capture.
template <typename F> std::string stdout_of(F &&f) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// What f printed on standard error, flushed the same way.
template <typename F> std::string stderr_of(F &&f) {
    std::fflush(stderr);
    testing::internal::CaptureStderr();
    f();
    std::fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

// A folder of its own under /tmp for one test, removed with everything in it afterwards.
class temp_folder {
  public:
    temp_folder() {
        char pattern[] = "/tmp/sensor_unit.XXXXXX";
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

// Whether anything, even a dangling link, stands at the path.
inline bool exists(const std::string &path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// A file saved in place keeps its inode; one renamed over gets a new one.
inline ino_t inode_of(const std::string &path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// The permission bits, which a replaced file must carry over from the old one.
inline mode_t mode_of(const std::string &path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Whether the process waits for a lock on the file or folder at path, as the kernel's list of
// locks shows it: a "->" line (a waiter) with its pid and the inode.
inline bool waits_for_lock(pid_t pid, const std::string &path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return false;
    const std::string inode = ":" + std::to_string(info.st_ino) + " ";
    const std::string waiter = " " + std::to_string(pid) + " ";
    std::FILE *locks = std::fopen("/proc/locks", "r");
    if (locks == nullptr)
        return false;
    bool found = false;
    char line[256];
    while (!found && std::fgets(line, sizeof line, locks) != nullptr) {
        std::string_view text(line);
        found = text.find("->") != std::string_view::npos &&
                text.find(waiter) != std::string_view::npos &&
                text.find(inode) != std::string_view::npos;
    }
    std::fclose(locks);
    return found;
}

// Returns true once the child process waits for a lock on path; false if it ends first or has
// not waited after a long while.
inline bool wait_until_waiting_for_lock(pid_t pid, const std::string &path) {
    constexpr int kRounds = 6000; // 60 s in steps of 10 ms
    for (int round = 0; round < kRounds; ++round) {
        if (waits_for_lock(pid, path))
            return true;
        siginfo_t ended{};
        if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            ended.si_pid == pid)
            return false; // ended (left to be reaped by the caller) or not a child

        usleep(10000);
    }
    return false;
}

} // namespace unit
