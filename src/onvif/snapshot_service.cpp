// The still picture under the ONVIF login (see snapshot_service.h).
#include "snapshot_service.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include <unistd.h>

#include "cgi_input.h"
#include "descriptor.h"
#include "http_basic.h"
#include "http_digest.h"
#include "login_throttle.h"
#include "onvif_site.h"
#include "snapshot_source.h"
#include "text.h"
#include "wall_clock.h"

namespace {

constexpr std::size_t kHeaderBytes = 256;
constexpr std::size_t kReasonBytes = 160;

// The picture's room; a process answers once.
char picture_buffer[kMaxSnapshotBytes];

// A header block with its status, type and length, the extra lines (each ended by CR LF) and the
// body.
void send(int status, const char *phrase, const char *type, std::string_view extra,
          std::string_view body) {
    char header[kHeaderBytes];
    int length = std::snprintf(header, sizeof header,
                               "Status: %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
                               "Cache-Control: no-store\r\n",
                               status, phrase, type, body.size());
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof header)
        return;
    write_all(STDOUT_FILENO, {header, static_cast<std::size_t>(length)}) &&
        write_all(STDOUT_FILENO, extra) && write_all(STDOUT_FILENO, "\r\n") &&
        write_all(STDOUT_FILENO, body);
}

void send_text(int status, const char *phrase, std::string_view extra, std::string_view text) {
    send(status, phrase, "text/plain; charset=utf-8", extra, text);
}

void send_challenge(std::time_t now, bool stale, std::string_view why) {
    char challenge[kChallengeBytes];
    std::string_view lines = digest_challenge(challenge, now, stale);
    if (lines.empty())
        return send_text(503, "Service Unavailable", {},
                         "The camera cannot check logins: its folder /tmp/onvif is not the "
                         "program's own\n");
    send_text(401, "Unauthorized", lines, why);
}

// Whether the request logged in; the refusal is sent.
bool logged_in() {
    bool https = request_over_https();
    bool basic = has_basic_header();
    login_turn turn;
    if (has_digest_header() || (basic && https)) {
        long retry_seconds = 0;
        if (!turn.wait(retry_seconds)) {
            char retry[kHeaderBytes];
            int length = std::snprintf(retry, sizeof retry, "Retry-After: %ld\r\n", retry_seconds);
            send_text(503, "Service Unavailable", {retry, static_cast<std::size_t>(length)},
                      "Too many refused logins from this address; try again later\n");
            return false;
        }
    }
    std::time_t now = seconds_now();
    login_check check = check_http_digest(now, {});
    if (check.result == login::absent && basic && https)
        check = check_http_basic();
    switch (check.result) {
    case login::accepted:
        // Answered no sooner than a refusal where the address has a debt.
        turn.accepted();
        return true;
    case login::absent:
        send_challenge(now, false,
                       basic ? "A Basic login is taken only over HTTPS; log in with Digest\n"
                             : "The picture needs the ONVIF login\n");
        return false;
    case login::refused:
        turn.refused();
        send_challenge(now, false, "The login was refused\n");
        return false;
    case login::stale:
        send_challenge(now, true, "The login's nonce is too old\n");
        return false;
    case login::replayed:
        send_challenge(now, false, "The login's nonce was used before\n");
        return false;
    case login::no_room:
        send_text(503, "Service Unavailable", {},
                  "/tmp is full: the camera has no room for its store of login nonces\n");
        return false;
    case login::store_full:
    case login::unavailable:
        break;
    }
    send_text(503, "Service Unavailable", {},
              "The camera cannot check logins against replays now; try again in a few seconds\n");
    return false;
}

// The snapshot program's file: the path below the document root the server ran this program
// from (SCRIPT_FILENAME less SCRIPT_NAME, else DOCUMENT_ROOT). false when there is none.
bool program_file(std::string_view path, char (&file)[kMaxProgramPathBytes + 1]) {
    std::string_view script_file = cgi_variable("SCRIPT_FILENAME", "");
    std::string_view script = cgi_variable("SCRIPT_NAME", "");
    std::string_view root = cgi_variable("DOCUMENT_ROOT", "");
    if (!script.empty() && script_file.size() > script.size() &&
        slice(script_file, script_file.size() - script.size()) == script)
        root = slice(script_file, 0, script_file.size() - script.size());
    while (!root.empty() && root.back() == '/')
        root.remove_suffix(1);
    if (root.empty() || root[0] != '/' || root.size() + path.size() > kMaxProgramPathBytes)
        return false;
    std::memcpy(file, root.data(), root.size());
    std::memcpy(file + root.size(), path.data(), path.size());
    file[root.size() + path.size()] = '\0';
    return true;
}

void unavailable(const char *format, std::string_view path) {
    char reason[kReasonBytes];
    int length =
        std::snprintf(reason, sizeof reason, format, static_cast<int>(path.size()), path.data());
    if (length < 0)
        length = 0;
    std::size_t size = static_cast<std::size_t>(length) < sizeof reason
                           ? static_cast<std::size_t>(length)
                           : sizeof reason - 1;
    send_text(503, "Service Unavailable", {}, {reason, size});
}

} // namespace

bool is_snapshot_request() {
    if (std::string_view(cgi_variable("REQUEST_METHOD", "")) != "GET")
        return false;
    std::string_view uri = cgi_variable("REQUEST_URI", "");
    std::size_t query = uri.find('?');
    return slice(uri, 0, query) == kSnapshotPath ||
           (query != std::string_view::npos && slice(uri, query + 1) == kSnapshotQuery);
}

void serve_snapshot() {
    std::string_view source = the_device().snapshot_uri.view();
    // An address of another server is the client's to fetch there.
    if (source.empty() || source[0] != '/') {
        send_text(404, "Not Found", {}, "The camera has no still picture here\n");
        return;
    }
    if (!logged_in())
        return;
    if (!is_program_path(source))
        return unavailable("The device file's snapshot path %.*s is not one the program runs\n",
                           source);
    char file[kMaxProgramPathBytes + 1];
    if (!program_file(source, file))
        return unavailable("The camera's snapshot program %.*s cannot be found: the server "
                           "names no document root\n",
                           source);
    snapshot_result taken =
        take_snapshot(file, source, picture_buffer, sizeof picture_buffer, kSnapshotSeconds);
    switch (taken.outcome) {
    case snapshot_outcome::taken:
        return send(200, "OK", "image/jpeg", {}, taken.picture);
    case snapshot_outcome::no_program:
        return unavailable("The camera's snapshot program %.*s is not there or cannot run\n",
                           source);
    case snapshot_outcome::no_answer:
        return unavailable("The camera's snapshot program %.*s did not answer in time\n", source);
    case snapshot_outcome::too_large:
        return unavailable("The camera's snapshot program %.*s gave a picture larger than the "
                           "program passes on\n",
                           source);
    case snapshot_outcome::not_a_picture:
        break;
    }
    unavailable("The camera's snapshot program %.*s did not give a JPEG picture\n", source);
}
