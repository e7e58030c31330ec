// Helpers of the unit tests of the line-oriented settings access, the trigger client and the
// light-sensor switch: the guard of tests that reach the program's fixed paths or queue key, the
// expected output of death tests, and the development tools started as child processes. Captured
// output and the file helpers come from test_support.h.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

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

// An expected message with a number in it, such as an errno value, printed as the program does.
inline std::string format(const char *pattern, long number) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, number);
    return text;
}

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
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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
