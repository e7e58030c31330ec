// Translation between the words the page uses and the values the settings file stores, and the
// report: the parameter table printed as the one JSON object the page reads.
//
// After a translation a field refers to the translation table's own text. The report prints
// every text as it stands inside a JSON string, escaped only where JSON requires it and with the
// bytes that are not UTF-8 replaced, and prints a missing value as (null), which the page has
// always received; no line end follows the object.
#include "cgi_api.h"

#include <cstdio>
#include <cstring>
#include <string_view>

void passing_key_value(cgi_bean *table, const key_value_entry *translations,
                       translation direction) {
    bool to_file = direction == translation::to_file;
    for (cgi_bean *row = table; row->name != nullptr; ++row) {
        bool takes_part = to_file ? row->unchanged == 0 : row->hidden == 0;
        if (!takes_part || row->value == nullptr)
            continue;
        // Every record is looked at; the names are distinct, so at most one matches.
        for (const key_value_entry *entry = translations; entry->name != nullptr; ++entry) {
            if (!same(entry->name, row->name))
                continue;
            for (std::size_t slot = 0;
                 slot < kTranslationWords && entry->web_words[slot] != nullptr; ++slot) {
                if (to_file && same(row->value, entry->web_words[slot])) {
                    row->value = entry->conf_words[slot];
                    break;
                }
                if (!to_file && same(row->value, entry->conf_words[slot])) {
                    row->report_value = entry->web_words[slot];
                    break;
                }
            }
        }
    }
}

namespace {

// Output gathered here reaches standard output in large pieces: a report is some fifty short texts
// and their escapes, which would otherwise be as many calls into stdio. Whatever is gathered goes
// out before anything else is printed, since the object lives only inside print_dao.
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
    // \ufffd), so that the report is valid UTF-8 whatever a file holds.
    void put_json_text(const char *text) {
        if (text == nullptr) {
            put("(null)");
            return;
        }
        for (const char *c = text; *c != '\0'; ++c) {
            auto byte = static_cast<unsigned char>(*c);
            if (byte >= 0x80) {
                std::size_t length = utf8_sequence(std::string_view(c, strnlen(c, 4)));
                if (length == 0) {
                    put("\\ufffd");
                } else {
                    put(std::string_view(c, length));
                    c += length - 1;
                }
                continue;
            }
            switch (byte) {
            case '"':
                put("\\\"");
                break;
            case '\\':
                put("\\\\");
                break;
            case '\r':
                put("\\r");
                break;
            case '\n':
                put("\\n");
                break;
            case '\t':
                put("\\t");
                break;
            default:
                if (byte < 0x20) {
                    constexpr char kHex[] = "0123456789abcdef";
                    const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
                    put(std::string_view(escape, sizeof escape));
                } else {
                    put(static_cast<char>(byte));
                }
            }
        }
    }
    void flush() {
        if (length_ > 0)
            std::fwrite(buffer_, 1, length_, stdout);
        length_ = 0;
    }

  private:
    // A whole report of the 25 settings fits, so that it goes out in one piece.
    char buffer_[kReportBufferSize];
    std::size_t length_ = 0;
};

// One JSON object of the labelled rows; hidden ones too when every_row.
void print_object(report_output &out, const cgi_bean *table, bool every_row) {
    out.put('{');
    for (const cgi_bean *row = table; row->label != nullptr; ++row) {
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

void print_dao(report_mode mode, const cgi_bean *table) {
    report_output out;
    switch (mode) {
    case report_mode::visible_rows:
        print_object(out, table, false);
        break;
    case report_mode::every_row:
        print_object(out, table, true);
        break;
    case report_mode::lines:
        for (const cgi_bean *row = table; row->label != nullptr; ++row) {
            out.put(row->label);
            out.put('=');
            out.put(row->report_value ? row->report_value : "(null)");
            if (row[1].label != nullptr)
                out.put("\r\n");
        }
        break;
    }
}
