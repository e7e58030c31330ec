// The CGI parameter library: request decoding, the parameter table and its report, validation,
// the preview command string, and the whole-text settings reader and rewriter.
#include "cgi_api.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <regex.h>

#include "settings_file.h"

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

bool same(const char *a, const char *b) {
    // Most texts compared differ in their first byte, which needs no call.
    return *a == *b && std::strcmp(a, b) == 0;
}

// --- whole settings texts ---

// Where a key's value lies in a settings text. Quotes and the line feed are not part of it.
struct value_span {
    std::size_t start;
    std::size_t length;
};

// Finds the value of the key's first occurrence, wherever it stands (inside a longer key, a value
// or a comment: the stored files rely on exactly this rule). False when the key is missing or its
// first occurrence is not followed by "=". Both texts end with a NUL byte; every report looks up
// each key in the whole text, so the search is the C library's.
bool find_value(const char *text, const char *key, value_span *span) {
    if (*text == '\0' || *key == '\0')
        return false;
    const char *at = std::strstr(text, key);
    if (at == nullptr)
        return false;
    const char *equals = at + std::strlen(key);
    if (*equals != '=')
        return false;
    const char *start = equals + 1;
    char terminator = '\n';
    if (*start == '"') {
        ++start;
        terminator = '"';
    }
    // A value that runs into the end of the text ends there.
    const char *end = std::strchr(start, terminator);
    if (end == nullptr)
        end = start + std::strlen(start);
    *span = {static_cast<std::size_t>(start - text), static_cast<std::size_t>(end - start)};
    return true;
}

enum class replace_result { replaced, not_found, no_memory };

// Replaces the key's value inside the heap text, moving the tail in place: every byte behind the
// old value, up to the text's size (NUL bytes in it and what follows them included), moves along.
// The key is looked for up to the first NUL only, as the readers look. The block is enlarged
// before the tail moves back and shrunk after it moved forward, so the text stays intact when
// memory runs out.
replace_result replace_value(settings_text *text, const char *key, const char *new_value) {
    value_span span{};
    if (!find_value(text->data, key, &span))
        return replace_result::not_found;
    std::size_t old_length = text->size;
    std::size_t value_length = std::strlen(new_value);
    std::size_t tail = span.start + span.length;
    std::size_t tail_length = old_length - tail;
    std::size_t new_length = old_length - span.length + value_length;
    char *block = text->data;
    if (new_length > old_length) {
        block = static_cast<char *>(std::realloc(block, new_length + 1));
        if (block == nullptr)
            return replace_result::no_memory;
    }
    std::memmove(block + span.start + value_length, block + tail, tail_length + 1);
    std::memcpy(block + span.start, new_value, value_length);
    if (new_length < old_length) {
        // A failed shrink keeps the larger block, which still holds the whole new text.
        if (char *smaller = static_cast<char *>(std::realloc(block, new_length + 1)))
            block = smaller;
    }
    *text = {block, new_length};
    return replace_result::replaced;
}

} // namespace

int parse_int32(const char *text) {
    // strtol's blanks in the C locale, which the program never leaves.
    const char *c = text;
    while (*c == ' ' || (*c >= '\t' && *c <= '\r'))
        ++c;
    bool negative = *c == '-';
    if (*c == '-' || *c == '+')
        ++c;
    // Accumulated up to one past the largest magnitude, where every longer number stays.
    constexpr std::int64_t kSaturated = std::int64_t{INT32_MAX} + 1;
    std::int64_t magnitude = 0;
    for (; *c >= '0' && *c <= '9'; ++c) {
        magnitude = magnitude * 10 + (*c - '0');
        if (magnitude > kSaturated)
            magnitude = kSaturated;
    }
    if (negative)
        return static_cast<int>(-magnitude);
    return magnitude > INT32_MAX ? INT32_MAX : static_cast<int>(magnitude);
}

// --- request decoding ---

const char *gogetenv(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? value : "(NULL)";
}

int strcmpci(const char *a, const char *b) {
    for (;; ++a, ++b) {
        int left = std::tolower(static_cast<unsigned char>(*a));
        int right = std::tolower(static_cast<unsigned char>(*b));
        if (left != right || left == 0)
            return left - right;
    }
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

namespace {

// The request's input text: a heap copy of the query string, or the form body. NULL after a
// refusal line.
char *read_request_input() {
    const char *method = gogetenv("REQUEST_METHOD");
    if (same(method, "GET") || same(method, "HEAD")) {
        char *input = heap_copy(gogetenv("QUERY_STRING"));
        if (input == nullptr)
            std::printf("getcgivars(): Could not malloc for cgiinput.\n");
        return input;
    }
    if (!same(method, "POST")) {
        std::printf("getcgivars(): unsupported REQUEST_METHOD\n");
        return nullptr;
    }
    if (strcmpci(gogetenv("CONTENT_TYPE"), kFormContentType.data()) != 0) {
        std::printf("getcgivars(): Unsupported Content-Type.\n");
        return nullptr;
    }
    long length = std::strtol(gogetenv("CONTENT_LENGTH"), nullptr, 10);
    if (length < 0) {
        std::printf("getcgivars(): Negative Content-Length was sent with the POST request.\n");
        return nullptr;
    }
    if (length == 0) {
        std::printf("getcgivars(): No Content-Length was sent with the POST request.\n");
        return nullptr;
    }
    auto size = static_cast<std::size_t>(length);
    auto *body = static_cast<char *>(std::malloc(size + 1));
    if (body == nullptr) {
        std::printf("getcgivars(): Could not malloc for cgiinput.\n");
        return nullptr;
    }
    if (std::fread(body, 1, size, stdin) != size) {
        std::printf("Couldn't read CGI input from STDIN.\n");
        std::free(body);
        return nullptr;
    }
    body[size] = '\0';
    return body;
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

cgi_var *getCGIvars(int *count) {
    char *input = read_request_input();
    if (input == nullptr)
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

void add_input_cgi_bean(cgi_bean *table, const char *name, const char *value, std::size_t rows) {
    // The last row stays empty so that walks by input name always end.
    for (std::size_t row = 0; row + 1 < rows; ++row) {
        if (table[row].input_name == nullptr) {
            table[row].input_name = name;
            table[row].input_value = value;
            table[row].value = value;
            table[row].report_value = value;
            return;
        }
    }
}

int get_input_bean(const cgi_var *vars, cgi_bean *table, std::size_t rows) {
    int merged = 0;
    for (const cgi_var *var = vars; var->name != nullptr && var->value != nullptr; ++var) {
        int row = serach_cgi_bean_name(table, var->name);
        if (row >= 0) {
            table[row].input_value = var->value;
            table[row].value = var->value;
            table[row].report_value = var->value;
            table[row].unchanged = 0;
        } else {
            add_input_cgi_bean(table, var->name, var->value, rows);
        }
        ++merged;
    }
    return merged;
}

// --- parameter table, translation and report ---

cgi_bean *init_cgi_bean(cgi_bean *table, int count, const key_pair *pairs) {
    cgi_bean *row = table;
    for (int i = 0; i < count; ++i, ++row) {
        *row = cgi_bean{};
        row->name = pairs[i].web_name;
        row->input_name = pairs[i].web_name;
        row->label = pairs[i].web_name;
        row->conf_key = pairs[i].conf_key;
        row->unchanged = 1;
        row->unchecked = 1;
    }
    return row;
}

int serach_cgi_bean_name(const cgi_bean *table, const char *name) {
    for (int row = 0; table[row].name != nullptr; ++row) {
        if (same(table[row].name, name))
            return row;
    }
    return -1;
}

const char *serach_cgi_input_value(const cgi_bean *table, const char *name) {
    for (const cgi_bean *row = table; row->input_name != nullptr; ++row) {
        if (same(row->input_name, name))
            return row->input_value;
    }
    // Callers tell "not a row at all" from "registered but not received" (NULL) by this text.
    return "0";
}

void passing_key_value(cgi_bean *table, const key_value_entry *translations, int direction) {
    for (cgi_bean *row = table; row->name != nullptr; ++row) {
        bool takes_part = direction != 0 ? row->unchanged == 0 : row->hidden == 0;
        if (!takes_part || row->value == nullptr)
            continue;
        for (const key_value_entry *entry = translations; entry->name != nullptr; ++entry) {
            if (!same(entry->name, row->name))
                continue;
            for (std::size_t slot = 0;
                 slot < kTranslationWords && entry->web_words[slot] != nullptr; ++slot) {
                if (direction != 0 && same(row->value, entry->web_words[slot])) {
                    row->value = entry->conf_words[slot];
                    break;
                }
                if (direction == 0 && same(row->value, entry->conf_words[slot])) {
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
    // Text inside a JSON string: quote, backslash and control bytes escaped, every other byte as
    // it stands. A missing text prints as (null), which the page has always received.
    void put_json_text(const char *text) {
        if (text == nullptr) {
            put("(null)");
            return;
        }
        for (const char *c = text; *c != '\0'; ++c) {
            auto byte = static_cast<unsigned char>(*c);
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

} // namespace

void print_dao(int mode, const cgi_bean *table) {
    report_output out;
    if (mode == 1 || mode == 2) {
        out.put('{');
        for (const cgi_bean *row = table; row->label != nullptr; ++row) {
            if (mode == 1 && row->hidden != 0)
                continue;
            out.put('"');
            out.put_json_text(row->label);
            out.put("\":\"");
            out.put_json_text(row->report_value);
            out.put('"');
            if (row[1].label == nullptr)
                break;
            out.put(", ");
        }
        out.put('}');
    } else if (mode == 3) {
        for (const cgi_bean *row = table; row->label != nullptr; ++row) {
            out.put(row->label);
            out.put('=');
            out.put(row->report_value ? row->report_value : "(null)");
            if (row[1].label != nullptr)
                out.put("\r\n");
        }
    }
}

// --- validation ---

void add_cgi_bean_check(cgi_bean *table, const char *name, int extra, int kind, const void *data) {
    for (cgi_bean *row = table; row->name != nullptr; ++row) {
        if (same(row->name, name)) {
            if (extra != 0)
                row->check_extra = extra;
            row->unchecked = 0;
            row->check_type = kind;
            row->check_data = data;
            return;
        }
    }
}

int isNumber(const char *text) {
    bool seen_point = false;
    for (std::size_t i = 0; text[i] != '\0'; ++i) {
        char c = text[i];
        if (c == '.' && !seen_point)
            seen_point = true;
        else if (c == '-' && i == 0)
            continue;
        else if (!std::isdigit(static_cast<unsigned char>(c)))
            return 0;
    }
    return 1;
}

int match(const char *value, const char *pattern) {
    regex_t compiled;
    if (regcomp(&compiled, pattern, REG_EXTENDED | REG_NOSUB) != 0)
        return 0;
    int result = regexec(&compiled, value, 0, nullptr, 0);
    regfree(&compiled);
    return result == 0 ? 1 : 0;
}

namespace {

enum class verdict { passed, refused, skipped };

verdict check_value(const cgi_bean &row) {
    const char *value = row.input_value;
    switch (row.check_type) {
    case kCheckWords: {
        for (auto words = static_cast<const char *const *>(row.check_data); *words; ++words) {
            if (same(*words, value))
                return verdict::passed;
        }
        // "vaild" is what the page has always matched on.
        std::printf("%s parameter not vaild\r\n", row.name);
        return verdict::refused;
    }
    case kCheckRange: {
        if (!isNumber(value)) {
            std::printf("%s parameter must number\r\n", row.name);
            return verdict::refused;
        }
        const int *bounds = static_cast<const int *>(row.check_data);
        int number = parse_int32(value);
        int low = bounds[0] < bounds[1] ? bounds[0] : bounds[1];
        int high = bounds[0] < bounds[1] ? bounds[1] : bounds[0];
        if (number >= low && number <= high)
            return verdict::passed;
        std::printf("%s parameter out of range\r\n", row.name);
        std::printf("check_value = %d\r\n", number);
        // The bounds go out as pointer-sized values through %p: a bound of 0 reads (nil).
        std::printf("check_range = %p ~ %p\r\n",
                    reinterpret_cast<void *>(static_cast<std::intptr_t>(bounds[0])),
                    reinterpret_cast<void *>(static_cast<std::intptr_t>(bounds[1])));
        return verdict::refused;
    }
    case kCheckPattern: {
        const char *pattern = static_cast<const char *>(row.check_data);
        std::printf("check_value : %s\n", value);
        std::printf("Pattern: \"%s\"\n", pattern);
        if (match(value, pattern) == 1)
            return verdict::passed;
        std::printf("%s parameter not valid\r\n", row.name);
        return verdict::refused;
    }
    case kCheckFunction: {
        auto validator = reinterpret_cast<check_function>(const_cast<void *>(row.check_data));
        if (validator(value) == 1)
            return verdict::passed;
        std::printf("%s parameter not valid\r\n", row.name);
        return verdict::refused;
    }
    default:
        return verdict::skipped;
    }
}

} // namespace

int check_Vars(const cgi_bean *table) {
    bool any_passed = false;
    for (const cgi_bean *row = table; row->name != nullptr; ++row) {
        if (row->unchecked != 0 || row->input_value == nullptr)
            continue;
        verdict result = check_value(*row);
        if (result == verdict::refused)
            return 0;
        any_passed = any_passed || result == verdict::passed;
    }
    return any_passed ? 1 : 0;
}

// --- preview command string ---

char *marge_imgset_string(const cgi_bean *table, const char *reference, int mode) {
    auto *result = static_cast<char *>(std::calloc(kPreviewStringSize, 1));
    if (result == nullptr)
        return nullptr;
    std::size_t length = 0;
    // Appends whole or not at all, keeping the terminator inside the buffer.
    auto append = [&](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
        std::size_t more = a.size() + b.size() + c.size();
        if (length + more > kPreviewStringSize - 1)
            return false;
        for (std::string_view piece : {a, b, c}) {
            if (piece.empty())
                continue; // a missing piece has no storage to copy from
            std::memcpy(result + length, piece.data(), piece.size());
            length += piece.size();
        }
        return true;
    };
    for (const cgi_bean *row = table; row->conf_key != nullptr; ++row) {
        if (row->value == nullptr)
            continue;
        bool appended = true;
        if (mode != 1 && same(row->conf_key, "2A_AWB_EN")) {
            // A changed white balance is saved by the daemon itself rather than set directly.
            if (reference == nullptr || !same(row->value, reference))
                appended = append("2A_WB_SAVE", "=", "1");
        } else {
            appended = append(row->conf_key, "=", row->value);
        }
        // The daemon takes the string as it stands, trailing comma included.
        if (!appended || (row[1].conf_key != nullptr && !append(",")))
            break;
    }
    result[length] = '\0';
    return result;
}

// --- settings files ---

namespace {

// Copies the value the span gives into a zero-filled value string; a longer value is cut to what
// the value string holds.
void fill_value_string(char *value, const char *text, value_span span) {
    std::size_t length = span.length < kValueStringSize - 1 ? span.length : kValueStringSize - 1;
    std::memcpy(value, text + span.start, length);
}

} // namespace

char *get_sysconf_value(const char *text, const char *key) {
    value_span span{};
    if (!find_value(text, key, &span))
        return nullptr;
    auto *value = static_cast<char *>(std::calloc(kValueStringSize, 1));
    if (value != nullptr)
        fill_value_string(value, text, span);
    return value;
}

namespace {

// Reads a settings file for a report: the text, or NULL when the file cannot be read whole (the
// no-memory line printed).
char *read_for_lookup(const char *path) {
    settings_text text;
    settings_status status = read_settings_file(path, &text);
    if (status == settings_status::no_memory)
        std::printf("momory allocate error\r\n");
    return status == settings_status::ok ? text.data : nullptr;
}

} // namespace

char *get_conf_value(const char *key, const char *path) {
    char *text = read_for_lookup(path);
    if (text == nullptr)
        return nullptr;
    char *value = get_sysconf_value(text, key);
    std::free(text);
    return value;
}

int get_conf(cgi_bean *table, const char *path) {
    std::size_t keyed_rows = 0;
    for (const cgi_bean *row = table; row->name != nullptr; ++row)
        keyed_rows += row->conf_key != nullptr ? 1 : 0;
    char *text = read_for_lookup(path);
    if (text == nullptr)
        return 0;
    // Two value strings per row, so that overwriting one field leaves the other alone: one
    // allocation for the table instead of two per row.
    char *strings = nullptr;
    if (keyed_rows > 0 &&
        (strings = static_cast<char *>(std::calloc(2 * keyed_rows, kValueStringSize))) == nullptr) {
        std::printf("momory allocate error\r\n");
        std::free(text);
        return 0;
    }
    std::size_t used = 0;
    for (cgi_bean *row = table; row->name != nullptr; ++row) {
        if (row->conf_key == nullptr)
            continue;
        row->value = nullptr;
        row->report_value = nullptr;
        value_span span{};
        if (!find_value(text, row->conf_key, &span))
            continue;
        char *value = strings + used++ * kValueStringSize;
        char *report_value = strings + used++ * kValueStringSize;
        fill_value_string(value, text, span);
        std::memcpy(report_value, value, kValueStringSize);
        row->value = value;
        row->report_value = report_value;
    }
    std::free(text);
    if (used == 0)
        std::free(strings); // the caller finds no block to release
    return 1;
}

char *get_replace_conf(char *text, const char *key, const char *new_value) {
    settings_text whole{text, std::strlen(text)};
    if (replace_value(&whole, key, new_value) != replace_result::replaced)
        return nullptr;
    return whole.data;
}

int write_conf(const cgi_bean *table, const char *path) {
    settings_save save;
    settings_text text;
    switch (save.begin(path, &text)) {
    case settings_status::ok:
        break;
    case settings_status::no_memory:
        std::printf("momory allocate error\r\n");
        return 0;
    default:
        // A text read in part is no text: saving it would cut the file short.
        std::printf("open %s file error 3\r\n", path);
        return 0;
    }
    bool replaced_any = false;
    for (const cgi_bean *row = table; row->name != nullptr; ++row) {
        if (row->unchanged != 0 || row->value == nullptr || row->conf_key == nullptr)
            continue;
        switch (replace_value(&text, row->conf_key, row->value)) {
        case replace_result::replaced:
            replaced_any = true;
            break;
        case replace_result::not_found:
            break;
        case replace_result::no_memory:
            // Dropping one change silently would report a partial save as a whole one.
            std::printf("momory allocate error\r\n");
            std::free(text.data);
            return 0;
        }
    }
    settings_status status = replaced_any ? save.commit(text.data, text.size) : settings_status::ok;
    std::free(text.data);
    switch (status) {
    case settings_status::ok:
        return 1;
    case settings_status::cannot_write:
        std::printf("open %s file error 2\r\n", path);
        return 0;
    default:
        std::printf("file write error\n");
        return 0;
    }
}
