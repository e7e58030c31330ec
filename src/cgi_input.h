// Request decoding (cgi_input.cpp): the query string of a GET or HEAD, or the form body of a
// POST, as a list of %-decoded name/value pairs, and the small CGI helpers the decoding uses.
#pragma once

#include <cstddef>

// One decoded request variable; a list of them ends with a NULL name.
struct cgi_var {
    char *name;
    char *value;
};

// Decodes the query string (GET, HEAD) or form body (POST). Returns a new list ended by a NULL
// name and stores the number of pairs in *count, or prints one refusal line and returns NULL.
cgi_var *getCGIvars(int *count);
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
