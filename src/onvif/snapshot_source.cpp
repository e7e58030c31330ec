// The camera's own still picture (see snapshot_source.h).
#include "snapshot_source.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "descriptor.h"
#include "text.h"

namespace {

// "SCRIPT_NAME=" and the path.
constexpr std::size_t kScriptVariableBytes = 16 + kMaxProgramPathBytes;
constexpr std::string_view kJpegStart = "\xFF\xD8\xFF";

long long monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The program and its group, ended and reaped: it may have started helpers that hold its output.
void end_program(pid_t pid) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// What a whole answer holds: the status of its header block 200 (or none), its type a JPEG's
// and its body a JPEG's start; the picture is the body.
snapshot_result picture_of(std::string_view answer) {
    snapshot_result refused{snapshot_outcome::not_a_picture, {}};
    std::size_t end = answer.find("\n\n");
    std::size_t crlf = answer.find("\r\n\r\n");
    std::size_t body = 0;
    if (crlf != std::string_view::npos && (end == std::string_view::npos || crlf < end)) {
        end = crlf;
        body = crlf + 4;
    } else if (end != std::string_view::npos) {
        body = end + 2;
    }
    if (end == std::string_view::npos || end > kMaxSnapshotHeaderBytes)
        return refused;
    std::string_view header = slice(answer, 0, end);
    bool jpeg = false;
    while (!header.empty()) {
        std::size_t line_end = header.find('\n');
        std::string_view line = trimmed(slice(header, 0, line_end));
        header =
            line_end == std::string_view::npos ? std::string_view{} : slice(header, line_end + 1);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return refused;
        std::string_view name = trimmed(slice(line, 0, colon));
        std::string_view value = trimmed(slice(line, colon + 1));
        if (compare_ignoring_case(name, "Status") == 0 && value != "200" &&
            slice(value, 0, 4) != "200 ")
            return refused;
        if (compare_ignoring_case(name, "Content-Type") == 0)
            jpeg =
                compare_ignoring_case(trimmed(slice(value, 0, value.find(';'))), "image/jpeg") == 0;
    }
    std::string_view picture = slice(answer, body);
    if (!jpeg || slice(picture, 0, kJpegStart.size()) != kJpegStart)
        return refused;
    return {snapshot_outcome::taken, picture};
}

} // namespace

bool is_program_path(std::string_view path) {
    if (path.empty() || path[0] != '/' || path.size() > kMaxProgramPathBytes / 2)
        return false;
    for (char c : path) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!plain && c != '/' && c != '.' && c != '-' && c != '_')
            return false;
    }
    // No segment that climbs out of the document root or stays put.
    std::string_view rest = slice(path, 1);
    while (true) {
        std::size_t end = rest.find('/');
        std::string_view segment = slice(rest, 0, end);
        if (segment.empty() || segment == "." || segment == "..")
            return false;
        if (end == std::string_view::npos)
            return true;
        rest = slice(rest, end + 1);
    }
}

snapshot_result take_snapshot(const char *program, std::string_view served_as, char *buffer,
                              std::size_t room, int seconds) {
    struct stat file {};
    if (stat(program, &file) != 0 || !S_ISREG(file.st_mode) || access(program, X_OK) != 0)
        return {snapshot_outcome::no_program, {}};
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return {snapshot_outcome::no_answer, {}};
    descriptor reading(ends[0]);
    descriptor writing(ends[1]);

    char script[kScriptVariableBytes];
    std::snprintf(script, sizeof script, "SCRIPT_NAME=%.*s", static_cast<int>(served_as.size()),
                  served_as.data());
    char gateway[] = "GATEWAY_INTERFACE=CGI/1.1";
    char method[] = "REQUEST_METHOD=GET";
    char protocol[] = "SERVER_PROTOCOL=HTTP/1.1";
    char query[] = "QUERY_STRING=";
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char *environment[] = {gateway, method, protocol, script, query, path, nullptr};
    char *arguments[] = {const_cast<char *>(program), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writing.get(), STDOUT_FILENO);
    posix_spawnattr_init(&attributes);
    // A group of its own, so that a timeout ends whatever it started; default signal handling.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program, &actions, &attributes, arguments, environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    writing.close();
    if (spawned != 0)
        return {snapshot_outcome::no_program, {}};

    long long deadline = monotonic_ms() + static_cast<long long>(seconds) * 1000;
    std::size_t length = 0;
    while (true) {
        long long left = deadline - monotonic_ms();
        if (left <= 0) {
            end_program(pid);
            return {snapshot_outcome::no_answer, {}};
        }
        pollfd waiting{reading.get(), POLLIN, 0};
        int ready = poll(&waiting, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue; // the deadline is checked above
        char spare;
        // Once the buffer is full, one byte more tells a picture that is too large.
        ssize_t got = length < room ? read(reading.get(), buffer + length, room - length)
                                    : read(reading.get(), &spare, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            end_program(pid);
            return {snapshot_outcome::no_answer, {}};
        }
        if (got == 0)
            break;
        if (length == room) {
            end_program(pid);
            return {snapshot_outcome::too_large, {}};
        }
        length += static_cast<std::size_t>(got);
    }
    // Its answer is whole once its output closed; what it does after that is not waited for.
    end_program(pid);
    return picture_of({buffer, length});
}
