// Request decoding: the query string of a GET or HEAD, or the form body of a POST, split at "&"
// into name/value pairs and %-decoded. The first step of every request after the header block.
//
// The refusals print the lines the page has always matched on ("getcgivars(): ..."), one per
// request; a request is decoded whole or not at all. A form body is bounded before any of it is
// read and must arrive in time (cgi_input.h).
#include "cgi_input.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include <poll.h>
#include <unistd.h>

#include "status.h"
#include "text.h"

namespace {

constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

// A new NUL-terminated heap copy of text, or NULL without memory.
char *heap_copy(std::string_view text) {
    auto *copy = static_cast<char *>(std::malloc(text.size() + 1));
    // An empty view may have no storage at all, and memcpy must never be given NULL.
    if (copy != nullptr) {
        if (!text.empty())
            std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
    }
    return copy;
}

long milliseconds_between(const timespec &from, const timespec &to) {
    return (to.tv_sec - from.tv_sec) * 1000L + (to.tv_nsec - from.tv_nsec) / 1000000L;
}

// The request's input text into *input: a heap copy of the query string, or the form body.
// ok, or refused after the refusal line.
status read_request_input(char **input) {
    const char *method = cgi_variable("REQUEST_METHOD");
    if (same(method, "GET") || same(method, "HEAD")) {
        *input = heap_copy(cgi_variable("QUERY_STRING"));
        if (*input != nullptr)
            return status::ok;
        std::printf("getcgivars(): Could not malloc for cgiinput.\n");
        return status::refused;
    }
    if (!same(method, "POST")) {
        std::printf("getcgivars(): unsupported REQUEST_METHOD\n");
        return status::refused;
    }
    if (strcmpci(cgi_variable("CONTENT_TYPE"), kFormContentType.data()) != 0) {
        std::printf("getcgivars(): Unsupported Content-Type.\n");
        return status::refused;
    }
    content_length length = read_content_length();
    if (length.said == length_said::negative) {
        std::printf("getcgivars(): Negative Content-Length was sent with the POST request.\n");
        return status::refused;
    }
    if (length.said == length_said::none) {
        std::printf("getcgivars(): No Content-Length was sent with the POST request.\n");
        return status::refused;
    }
    if (length.bytes > kRequestBodyLimit) {
        std::printf("getcgivars(): Content-Length over the limit of %zu bytes.\n",
                    kRequestBodyLimit);
        return status::refused;
    }
    std::size_t size = length.bytes;
    auto *body = static_cast<char *>(std::malloc(size + 1));
    if (body == nullptr) {
        std::printf("getcgivars(): Could not malloc for cgiinput.\n");
        return status::refused;
    }
    if (!read_request_body(body, size)) {
        std::printf("Couldn't read CGI input from STDIN.\n");
        std::free(body);
        return status::refused;
    }
    body[size] = '\0';
    *input = body;
    return status::ok;
}

// Calls visit for every non-empty "&"-separated field, in input order.
template <typename Visit> void for_each_field(std::string_view input, Visit &&visit) {
    while (!input.empty()) {
        std::size_t amp = input.find('&');
        std::string_view field = slice(input, 0, amp);
        if (!field.empty())
            visit(field);
        if (amp == std::string_view::npos)
            break;
        input.remove_prefix(amp + 1);
    }
}

} // namespace

content_length read_content_length() {
    int length = parse_int32(cgi_variable("CONTENT_LENGTH", ""));
    if (length < 0)
        return {length_said::negative, 0};
    if (length == 0)
        return {length_said::none, 0};
    return {length_said::bytes, static_cast<std::size_t>(length)};
}

bool read_request_body(char *body, std::size_t size) {
    timespec started{};
    clock_gettime(CLOCK_MONOTONIC, &started);
    constexpr long kDeadline = kBodyReadSeconds * 1000L;
    std::size_t got = 0;
    while (got < size) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = kDeadline - milliseconds_between(started, now);
        if (left <= 0)
            return false;
        pollfd input{STDIN_FILENO, POLLIN, 0};
        int ready = poll(&input, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        ssize_t read_now = read(STDIN_FILENO, body + got, size - got);
        if (read_now < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (read_now <= 0)
            return false;
        got += static_cast<std::size_t>(read_now);
    }
    return true;
}

const char *cgi_variable(const char *name, const char *unset) {
    const char *value = std::getenv(name);
    return value != nullptr ? value : unset;
}

int strcmpci(const char *a, const char *b) {
    return compare_ignoring_case(a, b);
}

char x2c(const char *what) {
    auto digit = [](unsigned char c) -> unsigned {
        return c > 0x40 ? (c & ~0x20u) - 0x37u : c - 0x30u;
    };
    return static_cast<char>((16 * digit(what[0]) + digit(what[1])) & 0xFF);
}

void unescape_url(char *url) {
    std::size_t write = 0;
    for (std::size_t read = 0; url[read] != '\0'; ++write) {
        // The checks stop at the terminator, so a short escape never reads past the string.
        if (url[read] == '%' && url[read + 1] != '\0' && url[read + 2] != '\0') {
            url[write] = x2c(&url[read + 1]);
            read += 3;
        } else {
            url[write] = url[read];
            read += 1;
        }
    }
    url[write] = '\0';
}

cgi_var *getCGIvars(int *count) {
    char *input = nullptr;
    if (read_request_input(&input) != status::ok)
        return nullptr;
    // "+" becomes a space before splitting and decoding, so %2B still yields a plus sign.
    for (char *c = input; *c != '\0'; ++c) {
        if (*c == '+')
            *c = ' ';
    }
    std::string_view text(input);
    std::size_t fields = 0;
    for_each_field(text, [&](std::string_view) { ++fields; });

    // The end marker is a whole pair with a NULL name and value, so no reader runs off the block.
    auto *vars = static_cast<cgi_var *>(std::calloc(fields + 1, sizeof(cgi_var)));
    bool complete = vars != nullptr;
    std::size_t stored = 0;
    if (complete) {
        for_each_field(text, [&](std::string_view field) {
            if (!complete)
                return;
            std::size_t equals = field.find('=');
            std::string_view name = slice(field, 0, equals);
            std::string_view value =
                equals == std::string_view::npos ? std::string_view() : slice(field, equals + 1);
            vars[stored].name = heap_copy(name);
            vars[stored].value = heap_copy(value);
            if (vars[stored].name == nullptr || vars[stored].value == nullptr) {
                complete = false;
                return;
            }
            unescape_url(vars[stored].name);
            unescape_url(vars[stored].value);
            ++stored;
        });
    }
    std::free(input);
    if (!complete) {
        std::printf("getcgivars(): Could not malloc for cgivars.\n");
        return nullptr;
    }
    *count = static_cast<int>(stored);
    return vars;
}
