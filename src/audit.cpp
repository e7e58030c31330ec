// The audit trail in the system log (see audit.h).
#include "audit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "cgi_input.h"
#include "wall_clock.h"

namespace {

constexpr std::string_view kCutMark = "...";
constexpr int kFacility = LOG_USER;
constexpr int kChangePriority = LOG_NOTICE;
constexpr int kRefusalPriority = LOG_WARNING;

bool plain(unsigned char byte) {
    return byte > ' ' && byte < 0x7F && byte != '\\';
}

// "by USER from ADDR", as every line names who asked.
void add_requester(audit_line &line, const requester &by) {
    line.text(" by ").outside(by.user);
    line.text(" from ").outside(by.address);
}

constexpr char kLogSocket[] = "/dev/log";
// "<PRI>Mmm dd hh:mm:ss ident[pid]: ", the line and the terminator.
constexpr std::size_t kLogMessageSize = kAuditLineSize + 64;

// The line as syslog(3) sends it, in a message of the C library's own form, but never waiting: a
// log reader that has stalled, or a full socket, costs the line and not the request, whose change
// is made by now and must still reach the image daemon. A missing log socket loses the line and
// sends it nowhere else.
void write_log(const requester &by, int priority, audit_line &line) {
    char stamp[sizeof "Mmm dd hh:mm:ss"] = {};
    std::time_t now = seconds_now();
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr ||
        std::strftime(stamp, sizeof stamp, "%h %e %T", &local) == 0)
        return;
    char message[kLogMessageSize];
    int length = std::snprintf(message, sizeof message, "<%d>%s %s[%d]: %s", kFacility | priority,
                               stamp, by.program, static_cast<int>(getpid()), line.c_str());
    if (length < 0)
        return;
    auto size = static_cast<std::size_t>(length) < sizeof message ? static_cast<std::size_t>(length)
                                                                  : sizeof message - 1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, kLogSocket, sizeof kLogSocket);
    // A datagram socket, as syslogd keeps; a stream one where the reader keeps that instead, with
    // the terminator that ends a message on it.
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        int fd = socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            std::size_t sent_size = type == SOCK_STREAM ? size + 1 : size;
            ssize_t sent = send(fd, message, sent_size, MSG_DONTWAIT | MSG_NOSIGNAL);
            (void)sent; // a line that cannot go now is lost
            close(fd);
            return;
        }
        int error = errno;
        close(fd);
        if (error != EPROTOTYPE)
            return;
    }
}

// A change that names nothing but itself and who asked for it.
void log_plain_change(const requester &by, std::string_view what) {
    audit_line line;
    line.text(what);
    add_requester(line, by);
    write_log(by, kChangePriority, line);
}

} // namespace

bool audit_line::put(std::string_view piece) {
    // The cut mark always has room behind whatever was written.
    if (cut_ || length_ + piece.size() + kCutMark.size() >= sizeof line_) {
        cut_ = true;
        return false;
    }
    for (char byte : piece)
        line_[length_++] = byte;
    return true;
}

audit_line &audit_line::text(std::string_view words) {
    put(words);
    return *this;
}

audit_line &audit_line::outside(const char *value) {
    if (value == nullptr || *value == '\0') {
        put("-");
        return *this;
    }
    std::string_view rest(value);
    std::size_t taken = 0;
    for (; taken < rest.size() && taken < kAuditFieldSize; ++taken) {
        auto byte = static_cast<unsigned char>(rest[taken]);
        if (plain(byte)) {
            if (!put({&rest[taken], 1}))
                return *this;
            continue;
        }
        char escaped[sizeof "\\xHH"] = {};
        std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
        if (!put(escaped))
            return *this;
    }
    if (taken < rest.size())
        put(kCutMark);
    return *this;
}

const char *audit_line::c_str() {
    if (cut_ && !marked_) {
        for (char byte : kCutMark)
            line_[length_++] = byte;
        marked_ = true;
    }
    line_[length_] = '\0';
    return line_;
}

requester cgi_requester(const char *program) {
    return {program, cgi_variable("REMOTE_USER", nullptr), cgi_variable("REMOTE_ADDR", nullptr)};
}

void audit_save(const requester &by, const parameter_row *table, const parameter_row *stored) {
    audit_line line;
    line.text("save");
    add_requester(line, by);
    const char *separator = ": ";
    for (std::size_t row = 0; table[row].name != nullptr; ++row) {
        if (table[row].unchanged != 0)
            continue;
        line.text(separator).text(table[row].name).text(" ");
        line.outside(stored != nullptr ? stored[row].report_value : nullptr);
        line.text(" -> ").outside(table[row].input_value);
        separator = ", ";
    }
    write_log(by, kChangePriority, line);
}

void audit_reset(const requester &by) {
    log_plain_change(by, "reset");
}

void audit_reload(const requester &by) {
    log_plain_change(by, "reload");
}

void audit_change(const requester &by, std::string_view what, const char *value) {
    audit_line line;
    line.text(what);
    if (value != nullptr)
        line.text(" ").outside(value);
    add_requester(line, by);
    write_log(by, kChangePriority, line);
}

void audit_refusal(const requester &by, const request_origin &from) {
    audit_line line;
    line.text("cross-site request refused: origin ").outside(from.origin);
    line.text(" fetch-site ").outside(from.fetch_site);
    add_requester(line, by);
    write_log(by, kRefusalPriority, line);
}
