// The report: the parameter table printed as the one JSON object the page reads. It prints every
// text as it stands inside a JSON string, escaped only where JSON requires it and with the bytes
// that are not UTF-8 replaced, and prints a missing value as (null), which the page has always
// received; no line end follows the object. Modes 2 and 3 are the module's too, but no request asks
// for them: only the unit tests call them.
#include "report.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "text.h"

namespace {

// Output gathered here reaches standard output in large pieces: a report is some fifty short texts
// and their escapes, which would otherwise be as many calls into stdio. Whatever is gathered goes
// out before anything else is printed, since the object lives only inside print_report.
class report_output {
  public:
    report_output() = default;
    report_output(const report_output &) = delete;
    report_output &operator=(const report_output &) = delete;
    ~report_output() { flush(); }

    void put(char byte) {
        if (length_ == sizeof buffer_)
            flush();
        buffer_[length_++] = byte;
    }
    void put(std::string_view text) {
        while (!text.empty()) {
            if (length_ == sizeof buffer_)
                flush();
            std::size_t room = sizeof buffer_ - length_;
            std::size_t piece = text.size() < room ? text.size() : room;
            std::memcpy(buffer_ + length_, text.data(), piece);
            length_ += piece;
            text.remove_prefix(piece);
        }
    }
    // Text inside a JSON string: quote, backslash and control bytes escaped, UTF-8 sequences as
    // they stand, and every byte of no well-formed sequence replaced by U+FFFD (as the escape
    // \ufffd), so that the report is valid UTF-8 whatever a file holds. One pass: each run of
    // ASCII bytes that stand as they are is copied at once, and only the bytes that end a run are
    // looked at one by one.
    void put_json_text(const char *text) {
        if (text == nullptr) {
            put("(null)");
            return;
        }
        const char *c = text;
        while (*c != '\0') {
            const char *run = c;
            while (is_ascii_as_is(*c))
                ++c;
            if (c != run)
                put(std::string_view(run, static_cast<std::size_t>(c - run)));
            auto byte = static_cast<unsigned char>(*c);
            if (byte == '\0')
                break;
            if (byte >= 0x80) {
                std::size_t length = utf8_sequence(std::string_view(c, strnlen(c, 4)));
                if (length == 0) {
                    put("\\ufffd");
                    ++c;
                } else {
                    put(std::string_view(c, length));
                    c += length;
                }
                continue;
            }
            char room[kJsonEscapeSize];
            put(json_escape(byte, room));
            ++c;
        }
    }
    void flush() {
        if (length_ > 0)
            std::fwrite(buffer_, 1, length_, stdout);
        length_ = 0;
    }

  private:
    // Bytes from 0x80 on are the UTF-8 check's, and the NUL that ends the text is not as is.
    static bool is_ascii_as_is(char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x80 && json_as_is(byte);
    }
    // A whole report of the 25 settings fits, so that it goes out in one piece.
    char buffer_[kReportBufferSize];
    std::size_t length_ = 0;
};

// One JSON object of the labelled rows; hidden ones too when every_row.
void print_object(report_output &out, const parameter_row *table, bool every_row) {
    out.put('{');
    for (const parameter_row *row = table; row->label != nullptr; ++row) {
        if (!every_row && row->hidden != 0)
            continue;
        out.put('"');
        out.put_json_text(row->label);
        out.put("\":\"");
        out.put_json_text(row->report_value);
        out.put('"');
        // The separator is printed before a hidden last row is met, and nothing takes it back.
        if (row[1].label == nullptr)
            break;
        out.put(", ");
    }
    out.put('}');
}

} // namespace

void print_report(report_mode mode, const parameter_row *table) {
    report_output out;
    switch (mode) {
    case report_mode::visible_rows:
        print_object(out, table, false);
        break;
    case report_mode::every_row:
        print_object(out, table, true);
        break;
    case report_mode::lines:
        for (const parameter_row *row = table; row->label != nullptr; ++row) {
            out.put(row->label);
            out.put('=');
            out.put(row->report_value ? row->report_value : "(null)");
            if (row[1].label != nullptr)
                out.put("\r\n");
        }
        break;
    }
}
