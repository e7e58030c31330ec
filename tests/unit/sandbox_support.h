// Helpers of the unit tests of the line-oriented settings access, the trigger client and the
// light-sensor switch: the guard of tests that reach the program's fixed paths or queue key,
// captured output, small file helpers, and the development tools started as child processes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace unit {

// Tests that use /tmp/trigger, /sysconf or the fixed queue key run only inside the sandbox of
// tests/unit/run-sandboxed, which gives them private ones; never on the machine's own.
inline bool in_private_sandbox() {
    const char *flag = std::getenv("SENSOR_UNIT_SANDBOX");
    return flag != nullptr && std::strcmp(flag, "1") == 0;
}

// Fixture of those tests; their suites are named Sandboxed* so that only the sandboxed run
// selects them.
class Sandboxed : public testing::Test {
  protected:
    void SetUp() override {
        if (!in_private_sandbox())
            GTEST_SKIP() << "uses the fixed paths: run it through tests/unit/run-sandboxed";
    }
};

template <typename F> std::string stdout_of(F &&f) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

template <typename F> std::string stderr_of(F &&f) {
    std::fflush(stderr);
    testing::internal::CaptureStderr();
    f();
    std::fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

// A regular expression that matches exactly this text, for the output of death tests.
inline std::string exactly(std::string_view text) {
    std::string pattern = "^";
    for (char c : text) {
        if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr)
            pattern += '\\';
        pattern += c;
    }
    return pattern + "$";
}

inline std::string format(const char *pattern, long number) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, number);
    return text;
}

inline bool exists(const std::string &path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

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

// Names in a folder, sorted: shows a temporary copy left behind.
inline std::vector<std::string> folder_names(const std::string &folder) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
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

// A development tool from tools/, run as a child with its standard output and error on pipes.
// A cross build runs it through the same emulator as the tests.
class tool_process {
  public:
    tool_process(const char *tool, std::vector<std::string> args) {
        std::vector<std::string> words;
        std::string_view runner = SENSOR_TOOL_RUNNER;
        while (!runner.empty()) {
            std::size_t space = runner.find(' ');
            if (space != 0)
                words.emplace_back(runner.substr(0, space));
            runner.remove_prefix(space == std::string_view::npos ? runner.size() : space + 1);
        }
        words.emplace_back(tool);
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);

        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            ADD_FAILURE() << "cannot start " << argv[0];
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    tool_process(const tool_process &) = delete;
    tool_process &operator=(const tool_process &) = delete;
    ~tool_process() {
        if (pid_ > 0)
            stop(SIGKILL);
        close(out_);
        close(err_);
    }

    // Standard error up to and including the first line that holds the text (the tool's word
    // that it is ready), or what came within 10 seconds.
    std::string wait_on_stderr(std::string_view text) { return read_until(err_, text, &err_seen_); }
    // Standard output up to and including the first line that holds the text.
    std::string wait_on_stdout(std::string_view text) { return read_until(out_, text, &out_seen_); }

    // Sends the signal and returns the wait status.
    int stop(int signal) {
        int status = -1;
        if (pid_ > 0) {
            kill(pid_, signal);
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        return status;
    }
    // Everything the tool printed on standard output; call it after stop.
    std::string rest_of_stdout() {
        std::string all = out_seen_;
        char buffer[4096];
        ssize_t got;
        while ((got = read(out_, buffer, sizeof buffer)) > 0)
            all.append(buffer, static_cast<std::size_t>(got));
        out_seen_.clear();
        return all;
    }

  private:
    static std::string read_until(int fd, std::string_view text, std::string *seen) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            std::size_t at = seen->find(text);
            if (at != std::string::npos) {
                std::size_t end = seen->find('\n', at);
                end = end == std::string::npos ? seen->size() : end + 1;
                std::string head = seen->substr(0, end);
                seen->erase(0, end);
                return head;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buffer[4096];
            ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0)
                break;
            seen->append(buffer, static_cast<std::size_t>(got));
        }
        std::string head = *seen;
        seen->clear();
        return head;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string out_seen_;
    std::string err_seen_;
};

} // namespace unit
