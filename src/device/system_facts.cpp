// The system's own facts (see system_facts.h).
#include "system_facts.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cgi_input.h"
#include "descriptor.h"
#include "settings_file.h"
#include "text.h"

namespace {

bool host_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == ':' || c == '_' || c == '%';
}

bool usable_word(std::string_view word) {
    if (word.empty() || word.size() > kMaxHostWordBytes)
        return false;
    for (char c : word) {
        if (!host_character(c))
            return false;
    }
    return true;
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view skip_blanks(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && blank(text[at]))
        ++at;
    return slice(text, at);
}

// The next word of text, which is moved past it.
std::string_view next_word(std::string_view &text) {
    text = skip_blanks(text);
    std::size_t end = 0;
    while (end < text.size() && !blank(text[end]))
        ++end;
    std::string_view word = slice(text, 0, end);
    text = slice(text, end);
    return word;
}

void add(host_list &list, std::string_view word) {
    if (list.count == kMaxListedHosts || !usable_word(word))
        return;
    host_word &into = list.words[list.count++];
    std::memcpy(into.text, word.data(), word.size());
    into.text[word.size()] = '\0';
}

// A time zone rule as POSIX writes one: printable, without blanks, short.
bool usable_rule(std::string_view rule) {
    if (rule.empty() || rule.size() > kMaxTimeZoneBytes)
        return false;
    for (char c : rule) {
        if (c <= ' ' || c > '~')
            return false;
    }
    return true;
}

std::string_view keep(char (&buffer)[kMaxTimeZoneBytes + 1], std::string_view rule) {
    std::memcpy(buffer, rule.data(), rule.size());
    buffer[rule.size()] = '\0';
    return {buffer, rule.size()};
}

// The rule a zone file of version 2 or later ends with, on a line of its own.
std::string_view zone_file_rule(const char *path, char (&buffer)[kMaxTimeZoneBytes + 1]) {
    file_text file;
    if (read_settings_file(path, &file) != status::ok)
        return {};
    std::string_view text{file.data, file.size};
    std::string_view rule;
    if (text.size() <= kMaxSystemFileBytes && text.starts_with("TZif") && text.size() > 5 &&
        text[4] >= '2' && text.back() == '\n') {
        text.remove_suffix(1);
        std::size_t start = text.rfind('\n');
        if (start != std::string_view::npos && usable_rule(slice(text, start + 1)))
            rule = keep(buffer, slice(text, start + 1));
    }
    std::free(file.data);
    return rule;
}

// TZ names a zone file rather than giving a rule: ":Europe/Berlin", "Europe/Berlin". A rule's
// only slashes are in its change times, behind the first comma ("CET-1CEST,M3.5.0,M10.5.0/3").
bool names_a_file(std::string_view zone) {
    std::size_t slash = zone.find('/');
    return zone.starts_with(':') || (slash != std::string_view::npos && slash < zone.find(','));
}

} // namespace

void add_listed_hosts(host_list &list, const char *path, std::string_view keyword,
                      bool every_word) {
    file_text file;
    if (read_settings_file(path, &file) != status::ok)
        return;
    std::string_view rest{file.data, file.size <= kMaxSystemFileBytes ? file.size : 0};
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = slice(rest, 0, end);
        rest = end == std::string_view::npos ? std::string_view{} : slice(rest, end + 1);
        std::size_t comment = line.find('#');
        line = slice(line, 0, comment);
        if (next_word(line) != keyword)
            continue;
        for (std::string_view word = next_word(line); !word.empty(); word = next_word(line)) {
            add(list, word);
            if (!every_word)
                break;
        }
    }
    std::free(file.data);
}

std::string_view host_name(host_word &buffer) {
    if (gethostname(buffer.text, sizeof buffer.text) != 0)
        return {};
    buffer.text[kMaxHostWordBytes] = '\0';
    return usable_word(buffer.view()) ? buffer.view() : std::string_view{};
}

std::string_view time_zone(char (&buffer)[kMaxTimeZoneBytes + 1]) {
    const char *set = cgi_variable("TZ", nullptr);
    std::string_view zone = set != nullptr ? std::string_view{set} : std::string_view{};
    std::string_view rule;
    if (!zone.empty() && !names_a_file(zone)) {
        rule = usable_rule(zone) ? keep(buffer, zone) : std::string_view{};
    } else if (!zone.empty()) {
        if (zone[0] == ':')
            zone.remove_prefix(1);
        char path[sizeof kZoneInfoFolder + kMaxHostWordBytes];
        bool absolute = !zone.empty() && zone[0] == '/';
        if (zone.size() < kMaxHostWordBytes && zone.find("..") == std::string_view::npos) {
            std::snprintf(path, sizeof path, "%s%.*s", absolute ? "" : kZoneInfoFolder,
                          static_cast<int>(zone.size()), zone.data());
            rule = zone_file_rule(path, buffer);
        }
    } else {
        // An empty TZ is as none: the files say.
        file_text file;
        if (read_settings_file(kTimeZoneFile, &file) == status::ok) {
            std::string_view text{file.data, file.size};
            std::string_view line = slice(text, 0, text.find('\n'));
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (usable_rule(line))
                rule = keep(buffer, line);
            std::free(file.data);
        }
        if (rule.empty())
            rule = zone_file_rule(kZoneInfoFile, buffer);
    }
    return rule;
}

bool local_time(std::time_t now, std::string_view rule, std::tm &local) {
    // What the child hands back: the fields of a struct tm but its zone name, a pointer into the
    // child's memory.
    struct broken_down {
        int second, minute, hour, day, month, year, weekday, yearday, daylight;
        long offset;
    };
    char zone[kMaxTimeZoneBytes + 1] = "UTC0";
    if (usable_rule(rule))
        keep(zone, rule);
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0)
        return false;
    descriptor from_child{pipe_ends[0]};
    descriptor to_parent{pipe_ends[1]};
    pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        std::tm tm{};
        broken_down out{};
        if (setenv("TZ", zone, 1) == 0 && (tzset(), localtime_r(&now, &tm) != nullptr)) {
            out = {tm.tm_sec,  tm.tm_min,  tm.tm_hour, tm.tm_mday,  tm.tm_mon,
                   tm.tm_year, tm.tm_wday, tm.tm_yday, tm.tm_isdst, tm.tm_gmtoff};
            write_all(to_parent.get(),
                      std::string_view{reinterpret_cast<const char *>(&out), sizeof out});
        }
        _exit(0);
    }
    to_parent.close();
    broken_down in{};
    std::size_t got = 0;
    while (got < sizeof in) {
        ssize_t n = read(from_child.get(), reinterpret_cast<char *>(&in) + got, sizeof in - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    bool whole = got == sizeof in;
    int child_status = 0;
    while (waitpid(child, &child_status, 0) < 0 && errno == EINTR) {
    }
    if (!whole)
        return false;
    local = std::tm{};
    local.tm_sec = in.second;
    local.tm_min = in.minute;
    local.tm_hour = in.hour;
    local.tm_mday = in.day;
    local.tm_mon = in.month;
    local.tm_year = in.year;
    local.tm_wday = in.weekday;
    local.tm_yday = in.yearday;
    local.tm_isdst = in.daylight;
    local.tm_gmtoff = in.offset;
    return true;
}

std::string_view host_type(std::string_view host) {
    char text[kMaxHostWordBytes + 1];
    unsigned char address[16];
    if (host.size() > kMaxHostWordBytes)
        return "DNS";
    std::memcpy(text, host.data(), host.size());
    text[host.size()] = '\0';
    if (inet_pton(AF_INET, text, address) == 1)
        return "IPv4";
    if (inet_pton(AF_INET6, text, address) == 1)
        return "IPv6";
    return "DNS";
}
