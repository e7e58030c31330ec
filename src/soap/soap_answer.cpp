// SOAP answers and faults (see soap_answer.h).
#include "soap_answer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "cgi_input.h"
#include "descriptor.h"
#include "text.h"

namespace {

constexpr std::string_view kEnvelopeOpen =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\""
    " xmlns:ter=\"http://www.onvif.org/ver10/error\""
    " xmlns:tt=\"http://www.onvif.org/ver10/schema\""
    " xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\""
    " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""
    " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\"><env:Body>";
constexpr std::string_view kEnvelopeClose = "</env:Body></env:Envelope>\n";

constexpr soap_fault kAnswerTooLarge = {fault_code::receiver, "ter:Action", "",
                                        "The answer does not fit the program's buffer", 0};

const char *code_value(fault_code code) {
    switch (code) {
    case fault_code::sender:
        return "env:Sender";
    case fault_code::receiver:
        return "env:Receiver";
    case fault_code::version_mismatch:
        return "env:VersionMismatch";
    case fault_code::must_understand:
        return "env:MustUnderstand";
    }
    return "env:Receiver";
}

int status_of(const soap_fault &fault) {
    if (fault.http_status != 0)
        return fault.http_status;
    return fault.code == fault_code::sender ? 400 : 500;
}

// busybox httpd answers a program's Status line as HTTP/1.1 and closes the connection after each
// answer without saying so, so a client that keeps connections open would send its next request
// into a closed one. It names itself in SERVER_SOFTWARE ("busybox httpd/1.35.0").
constexpr std::string_view kClosingServer = "busybox httpd";

std::string_view connection_line() {
    if (std::string_view{cgi_variable("SERVER_SOFTWARE", "")}.starts_with(kClosingServer))
        return "Connection: close\r\n";
    return {};
}

} // namespace

namespace {

// What stands in for a byte that is no UTF-8 and for a character XML 1.0 forbids: U+FFFD.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Whether the ASCII byte may stand in XML 1.0 text: of the controls only tab, LF and CR.
bool allowed_ascii(char c) {
    return static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r';
}

// The reference of an XML special, or empty.
std::string_view reference_of(char c) {
    switch (c) {
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '&':
        return "&amp;";
    case '"':
        return "&quot;";
    case '\'':
        return "&apos;";
    default:
        return {};
    }
}

} // namespace

answer_text &answer_text::escaped(std::string_view text) {
    // Runs of bytes that need nothing go out whole.
    std::size_t run = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        char c = text[at];
        std::string_view instead;
        std::size_t taken = 1;
        if (static_cast<unsigned char>(c) < 0x80) {
            instead = allowed_ascii(c) ? reference_of(c) : kReplacement;
        } else {
            taken = utf8_sequence(slice(text, at));
            // U+FFFE and U+FFFF are no XML characters either.
            std::string_view sequence = slice(text, at, taken);
            if (taken == 0 || sequence == "\xEF\xBF\xBE" || sequence == "\xEF\xBF\xBF") {
                instead = kReplacement;
                taken = taken == 0 ? 1 : taken;
            }
        }
        if (!instead.empty()) {
            raw(slice(text, run, at - run)).raw(instead);
            run = at + taken;
        }
        at += taken;
    }
    return raw(slice(text, run));
}

answer_text &answer_text::number(long value) {
    // Written from the end; the magnitude is unsigned so that the most negative long has one.
    constexpr std::size_t kLongDigits = 24;
    char digits[kLongDigits];
    std::size_t at = kLongDigits;
    unsigned long magnitude =
        value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[--at] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        digits[--at] = '-';
    return raw({digits + at, kLongDigits - at});
}

answer_text &answer_text::element(std::string_view qualified_name, std::string_view value) {
    raw("<").raw(qualified_name).raw(">").escaped(value);
    return raw("</").raw(qualified_name).raw(">");
}

const char *vformatted_reason(const char *format, std::va_list arguments) {
    // Room for a reason that names an element, its range and a system error.
    constexpr std::size_t kReasonBytes = 256;
    // The bytes past the cut that a UTF-8 sequence running over it can have, formatted too so
    // that the cut can go back to where that character begins: a split one is no XML.
    constexpr std::size_t kOverBytes = 3;
    static char reason[kReasonBytes + kOverBytes];
    int length = std::vsnprintf(reason, sizeof reason, format, arguments);
    std::size_t formatted = length < 0 ? 0 : static_cast<std::size_t>(length);
    if (formatted > sizeof reason - 1)
        formatted = sizeof reason - 1;
    reason[utf8_prefix({reason, formatted}, kReasonBytes - 1)] = '\0';
    return reason;
}

const char *status_phrase(int http_status) {
    switch (http_status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    case 503:
        return "Service Unavailable";
    default:
        return "Internal Server Error";
    }
}

void soap_response::send_envelope(int http_status, std::string_view extra_header) {
    whole_.clear();
    whole_.raw(kEnvelopeOpen).raw(body_.text()).raw(kEnvelopeClose);
    // The header from the same writer as the body, which every answer uses anyway.
    header_.clear();
    header_.raw("Status: ")
        .number(http_status)
        .raw(" ")
        .raw(status_phrase(http_status))
        .raw("\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: ")
        .number(static_cast<long>(whole_.text().size()))
        .raw("\r\n");
    sent_ = true;
    int fd = STDOUT_FILENO;
    write_all(fd, header_.text()) && write_all(fd, connection_line()) &&
        write_all(fd, extra_header) && write_all(fd, "\r\n") && write_all(fd, whole_.text());
}

void soap_response::send_ok() {
    if (sent_)
        return;
    if (body_.full()) {
        send_fault(kAnswerTooLarge);
        return;
    }
    send_envelope(200, {});
}

void soap_response::send_fault(const soap_fault &fault, std::string_view extra_header) {
    if (sent_)
        return;
    body_.clear();
    body_.raw("<env:Fault><env:Code><env:Value>").raw(code_value(fault.code)).raw("</env:Value>");
    if (!fault.subcode.empty()) {
        body_.raw("<env:Subcode><env:Value>").raw(fault.subcode).raw("</env:Value>");
        if (!fault.inner_subcode.empty())
            body_.raw("<env:Subcode><env:Value>")
                .raw(fault.inner_subcode)
                .raw("</env:Value></env:Subcode>");
        body_.raw("</env:Subcode>");
    }
    body_.raw("</env:Code><env:Reason><env:Text xml:lang=\"en\">")
        .escaped(fault.reason)
        .raw("</env:Text></env:Reason></env:Fault>");
    send_envelope(status_of(fault), extra_header);
}

void soap_response::send_plain(int http_status, std::string_view extra_header) {
    if (sent_)
        return;
    char header[128];
    int length = std::snprintf(header, sizeof header,
                               "Status: %d %s\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n",
                               http_status, status_phrase(http_status));
    sent_ = true;
    int fd = STDOUT_FILENO;
    write_all(fd, {header, static_cast<std::size_t>(length)}) && write_all(fd, connection_line()) &&
        write_all(fd, extra_header) && write_all(fd, "\r\n");
}

namespace {

soap_response response_of_this_process;

} // namespace

soap_response &the_response() {
    return response_of_this_process;
}
