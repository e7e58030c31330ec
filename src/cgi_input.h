// Request decoding (cgi_input.cpp): the query string of a GET or HEAD, or the form body of a
// POST, as a list of %-decoded name/value pairs, the bound and the deadline of a form body, and the
// small CGI helpers the decoding uses.
#pragma once

#include <cstddef>

// What the program takes of a form body before it does any work with it. A client that speaks
// the program's protocol never meets this bound: the page sends each setting as the decimal or
// the word it stands for, and a whole form is a few hundred bytes (checks.cpp holds the bound to
// twice the longest request a sound client sends). A form body is refused unread when its
// Content-Length is over kRequestBodyLimit, and its bytes must arrive within kBodyReadSeconds,
// after which the request is answered and ends: a body sent slowly, or never finished, holds no
// process for longer.
inline constexpr std::size_t kRequestBodyLimit = 4096;
// The seconds a form body may take to arrive whole, counted from the first read.
inline constexpr int kBodyReadSeconds = 5;

// One decoded request variable; a list of them ends with a NULL name.
struct cgi_var {
    char *name;
    char *value;
};

// Decodes the query string (GET, HEAD) or form body (POST). Returns a new list ended by a NULL
// name and stores the number of pairs in *count, or prints one refusal line and returns NULL.
cgi_var *getCGIvars(int *count);
// What a request's CONTENT_LENGTH says, by the one rule both programs read it with: the number
// as C's strtol reads a decimal (blanks, one sign, then the digits up to the first other byte, so
// " +4" and "4xyz" say 4), saturated at INT32_MAX so that no text can overflow it. Unset, no
// digits and 0 all say none; each program then holds the length to its own bound.
enum class length_said { none, negative, bytes };
struct content_length {
    length_said said;
    std::size_t bytes; // length_said::bytes: more than 0
};
content_length read_content_length();

// Reads exactly size bytes of standard input, and no byte behind them, before kBodyReadSeconds
// have passed: false on an early end, a read error or the deadline. Every program's request body
// comes through here, so that a client that stalls costs a request its deadline, never more.
bool read_request_body(char *body, std::size_t size);
// What an unset variable reads as where sensor.cgi has always compared or decoded it.
inline constexpr char kUnsetVariable[] = "(NULL)";
// The CGI variable's value, or unset when the server did not set it: the one reader of the
// environment.
const char *cgi_variable(const char *name, const char *unset = kUnsetVariable);
// Case-blind comparison: 0 when equal, else the difference of the first differing lower-cased
// bytes.
int strcmpci(const char *a, const char *b);
// Decodes %-escapes in place; a "%" cut short by the end of the string is kept as it stands.
void unescape_url(char *url);
// The byte that two hex digits stand for (other characters enter the same arithmetic).
char x2c(const char *what);
