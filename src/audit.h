// The audit trail: one line in the system log for every change the program accepts (a save with
// each setting's stored and new value, a reset, a reload) and a warning for every cross-site
// refusal, each naming the requester (the user and address the web server passed) and written
// under the name of the program that served it.
//
// The system log socket /dev/log as syslog(3) uses it (its message form, facility user, ident the
// program's name with the process id); changes at notice, refusals at warning. Nothing of it
// reaches the HTTP answer, and a system without a log socket loses the line and nothing else; nor
// does the program ever wait for the log: a line the socket cannot take at once is lost. Only
// these calls open the log, so a report never does. Texts from outside (the request, the settings
// file, the server's variables) are written escaped and cut, so that no one can forge or break a
// log line through them.
#pragma once

#include <cstddef>
#include <string_view>

#include "parameter_table.h"
#include "request_guard.h"

// One log line and its terminator. Every line fits in it; a save that names many long values is
// cut and ends in "...".
inline constexpr std::size_t kAuditLineSize = 1024;
// At most this many bytes of one outside text are written (more than any host, origin or user
// name needs); a longer one is cut and followed by "...".
inline constexpr std::size_t kAuditFieldSize = 128;

// A log line under construction, always terminated, never written past its end.
class audit_line {
  public:
    // The program's own words, as they stand.
    audit_line &text(std::string_view words);
    // A text from outside: every byte outside the printable range, the blank and the backslash
    // as \xHH; "-" for a missing or empty text.
    audit_line &outside(const char *value);
    // The line so far, with the cut mark once it is full.
    const char *c_str();

  private:
    bool put(std::string_view piece);
    char line_[kAuditLineSize] = {};
    std::size_t length_ = 0;
    bool cut_ = false;    // full: nothing more goes in
    bool marked_ = false; // the cut mark stands at the end
};

// Who asked for a change, and which program served it. program: the log line's ident; user and
// address: as the web server or the login passed them, each NULL when not known.
struct requester {
    const char *program;
    const char *user;
    const char *address;
};
// The requester of a CGI request to this program: REMOTE_USER and REMOTE_ADDR.
requester cgi_requester(const char *program);

// A save that was written. table: the request's rows (received ones carry their word as sent);
// stored: the same rows holding the values stored before the save in report_value, or NULL when
// those could not be read.
void audit_save(const requester &by, const parameter_row *table, const parameter_row *stored);
void audit_reset(const requester &by);
void audit_reload(const requester &by);
void audit_refusal(const requester &by, const request_origin &from);
// A change of another setting than the image's: what, in the program's words, and the value
// taken (from outside, so escaped and cut), or NULL.
void audit_change(const requester &by, std::string_view what, const char *value);
