// Fuzz target of the request decoder: query strings and form bodies of any bytes and length
// through getCGIvars, unescape_url and the merge into the driver's 40-row parameter table.
//
// The first byte of an input says how the request arrives; the rest is the request:
//   bits 0-1: 0 GET with QUERY_STRING = rest (cut at a NUL, as an environment value is)
//             1 POST with the rest as body and its exact length as CONTENT_LENGTH
//             2 POST, rest = CONTENT_LENGTH text, NUL, body (negative, garbage, too long...)
//             3 rest = REQUEST_METHOD text, NUL, QUERY_STRING (HEAD, "get", anything)
//   bit 2: the form content type in capitals; bit 3: with a charset behind it;
//   bit 4: QUERY_STRING (or, for POST, CONTENT_TYPE) left unset.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "cgi_api.h"
#include "settings_lines.h"
#include "settings_table.h"
#include "support.h"

namespace {

// Bodies longer than any input: lengths beyond this only ask malloc for room no body fills,
// which the end-to-end tests cover with the real binary.
constexpr long kLengthBeyondBody = 1 << 16;

// The count of a refused request must stay as the caller left it.
constexpr int kUntouchedCount = -7;

std::string body_path;

// The body reaches the decoder on standard input, as the web server sends it.
void feed_stdin(const std::string &body) {
    std::FILE *out = std::fopen(body_path.c_str(), "wb");
    FUZZ_CHECK(out != nullptr);
    FUZZ_CHECK(std::fwrite(body.data(), 1, body.size(), out) == body.size());
    FUZZ_CHECK(std::fclose(out) == 0);
    FUZZ_CHECK(std::freopen(body_path.c_str(), "rb", stdin) != nullptr);
}

// The CGI variables of one input. setenv keeps every distinct value it was ever given, which
// grows without end over millions of inputs; putenv takes these buffers instead.
std::string environment[4];

void set_variable(std::size_t slot, const char *name, const std::string &value) {
    environment[slot] = std::string(name) + "=" + value;
    putenv(environment[slot].data());
}

void release(cgi_var *vars) {
    for (cgi_var *var = vars; var->name != nullptr; ++var) {
        std::free(var->name);
        std::free(var->value);
    }
    std::free(vars);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_stdout();
    char folder[] = "/tmp/fuzz-request-XXXXXX";
    FUZZ_CHECK(mkdtemp(folder) != nullptr);
    body_path = std::string(folder) + "/body";
    std::atexit([] {
        unlink(body_path.c_str());
        rmdir(body_path.substr(0, body_path.rfind('/')).c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    unsigned flags = data[0];
    std::string_view rest = fuzz::as_text(data + 1, size - 1);
    bool unset = (flags & 0x10) != 0;
    const char *form = (flags & 0x04) != 0 ? "APPLICATION/X-WWW-FORM-URLENCODED"
                                           : "application/x-www-form-urlencoded";
    std::string content_type = std::string(form) + ((flags & 0x08) != 0 ? "; charset=UTF-8" : "");

    clearenv(); // before the buffers it points into change
    std::string query;
    std::size_t input_size = 0; // what the decoder may decode at most
    bool may_fail = true;
    switch (flags & 0x03) {
    case 0:
        query = std::string(rest.substr(0, rest.find('\0')));
        set_variable(0, "REQUEST_METHOD", "GET");
        if (!unset)
            set_variable(1, "QUERY_STRING", query);
        input_size = unset ? std::strlen("(NULL)") : query.size();
        may_fail = false;
        break;
    case 1:
    case 2: {
        std::string body(rest);
        std::string length = std::to_string(body.size());
        if ((flags & 0x03) == 2) {
            auto parts = fuzz::split(rest, 2);
            length = parts[0];
            body = parts[1];
            if (std::strtol(length.c_str(), nullptr, 10) >
                static_cast<long>(body.size()) + kLengthBeyondBody)
                return 0;
        }
        set_variable(0, "REQUEST_METHOD", "POST");
        if (!unset)
            set_variable(2, "CONTENT_TYPE", content_type);
        set_variable(3, "CONTENT_LENGTH", length);
        // A query string beside a form body is never looked at.
        set_variable(1, "QUERY_STRING", "brightness=1");
        feed_stdin(body);
        input_size = body.size();
        break;
    }
    case 3: {
        auto parts = fuzz::split(rest, 2);
        set_variable(0, "REQUEST_METHOD", parts[0]);
        query = parts[1].substr(0, parts[1].find('\0'));
        if (!unset)
            set_variable(1, "QUERY_STRING", query);
        input_size = unset ? std::strlen("(NULL)") : query.size();
        break;
    }
    }

    int count = kUntouchedCount;
    cgi_var *vars = getCGIvars(&count);
    if (vars == nullptr) {
        FUZZ_CHECK(may_fail);
        FUZZ_CHECK(count == kUntouchedCount);
        return 0;
    }
    // Every pair has a value, and decoding never makes a text longer than the input it came from.
    int pairs = 0;
    std::size_t decoded = 0;
    for (const cgi_var *var = vars; var->name != nullptr; ++var, ++pairs) {
        FUZZ_CHECK(var->value != nullptr);
        decoded += std::strlen(var->name) + std::strlen(var->value);
    }
    FUZZ_CHECK(pairs == count);
    FUZZ_CHECK(decoded <= input_size);

    // The merge as the driver does it: registered names into their rows, the others appended
    // behind them, never into the last row.
    parameter_row table[kParameterTableRows] = {};
    init_cgi_bean(table, kRegisteredSettings, key);
    FUZZ_CHECK(get_input_bean(vars, table) == pairs);
    FUZZ_CHECK(table[kParameterTableRows - 1].input_name == nullptr);
    for (int row = 0; row < kRegisteredSettings; ++row)
        FUZZ_CHECK(table[row].name == key[row].web_name &&
                   table[row].conf_key == key[row].conf_key);
    for (std::size_t row = kRegisteredSettings; row < kParameterTableRows; ++row)
        FUZZ_CHECK(table[row].name == nullptr && table[row].conf_key == nullptr);
    // The driver's lookups of its control parameters.
    for (const char *control : {"reset", "reload", "preview", "ext_wdr"})
        received_value(table, control);
    release(vars);
    return 0;
}
