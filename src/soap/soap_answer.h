// The answers of onvif.cgi: a SOAP 1.2 envelope built in a fixed buffer, then written with its CGI
// header block (status, content type, length) in one go, and the faults of ONVIF's SOAP
// binding with the HTTP status each goes out with (env:Sender 400,
// env:Receiver, env:VersionMismatch and env:MustUnderstand 500, a failed HTTP login 401).
//
// An answer is written once, straight to standard output: nothing of the program writes there
// through stdio, since the shared core prints nothing and each failure comes back to the service
// as an outcome that it answers with a fault of its own.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "text.h"

// Every answer of the service fits: the options, the largest, take about 2 KiB.
inline constexpr std::size_t kAnswerBytes = 16384;

inline constexpr std::string_view kOnvifSchemaNamespace = "http://www.onvif.org/ver10/schema";
inline constexpr std::string_view kImagingNamespace = "http://www.onvif.org/ver20/imaging/wsdl";
inline constexpr std::string_view kDeviceNamespace = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr std::string_view kMediaNamespace = "http://www.onvif.org/ver10/media/wsdl";

// A text under construction that is never written past its end; once full it stays marked so.
class answer_text {
  public:
    // Inline, so that the many short texts of an answer copy without a call each.
    answer_text &raw(std::string_view text) {
        if (full_ || text.size() > sizeof buffer_ - length_) {
            full_ = true;
            return *this;
        }
        if (!text.empty())
            std::memcpy(buffer_ + length_, text.data(), text.size());
        length_ += text.size();
        return *this;
    }
    // Character data or an attribute value, with the five XML specials written as references,
    // and each byte that is no UTF-8 and each character XML 1.0 forbids (the controls but tab,
    // LF and CR; U+FFFE, U+FFFF) as U+FFFD: every text of every answer passes here, so that no
    // value of the device file or the system makes an answer that is not well-formed.
    answer_text &escaped(std::string_view text);
    answer_text &number(long value);
    // <prefix:name>value</prefix:name>, the value escaped.
    answer_text &element(std::string_view qualified_name, std::string_view value);
    bool full() const { return full_; }
    std::string_view text() const { return {buffer_, length_}; }
    void clear() {
        length_ = 0;
        full_ = false;
    }

  private:
    char buffer_[kAnswerBytes];
    std::size_t length_ = 0;
    bool full_ = false;
};

enum class fault_code { sender, receiver, version_mismatch, must_understand };

// Room for a subcode: the longest, ter:OperationProhibited, has 23 bytes.
inline constexpr std::size_t kLongestSubcode = 24;

// The subcodes are kept in the fault itself, not pointed at: each pointer in one of the program's
// many constant faults is a relocation that the dynamic loader makes at every start.
struct soap_fault {
    fault_code code;
    fixed_text<kLongestSubcode> subcode;       // ter:... or ""
    fixed_text<kLongestSubcode> inner_subcode; // ter:... below it, or ""
    const char *reason;
    int http_status; // 0: as the code gives it
};

// The program's answer: opened, filled and sent once.
class soap_response {
  public:
    // The body text between <env:Body> and </env:Body>.
    answer_text &body() { return body_; }
    // The envelope around body() with status 200; an answer that did not fit goes out as a
    // receiver fault.
    void send_ok();
    // extra_header: lines each ended by CR LF (a 401's WWW-Authenticate), or empty.
    void send_fault(const soap_fault &fault, std::string_view extra_header = {});
    // A plain HTTP refusal with no envelope (a method other than POST), with one extra header
    // line ("Allow: POST") or none.
    void send_plain(int http_status, std::string_view extra_header);
    bool sent() const { return sent_; }
    // The process's exit status: 0, or 1 once a change was made but the image daemon was not told
    // of it, as sensor.cgi ends then.
    int exit_status() const { return exit_status_; }
    void set_exit_status(int status) { exit_status_ = status; }

  private:
    void send_envelope(int http_status, std::string_view extra_header);
    answer_text body_;
    answer_text whole_;
    answer_text header_;
    bool sent_ = false;
    int exit_status_ = 0;
};

// The one response of this process.
soap_response &the_response();

// A fault's reason formatted into the one reason buffer of the process (a process answers once,
// so one buffer serves): a refusal that names what was refused, or why a change did not go
// through. The text is cut to the buffer.
const char *vformatted_reason(const char *format, std::va_list arguments);

// HTTP reason phrases of the statuses the program answers with.
const char *status_phrase(int http_status);
