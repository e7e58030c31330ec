// Entry point of sensor.cgi: the web server starts it once per request.
#include <cstdio>

#include "sensor.h"

namespace {

// The whole answer stays in this buffer until the program flushes it or ends: a report is about
// 800 bytes. A buffer of the program's own spares stdio from setting one up at the first write.
char output_buffer[BUFSIZ];

} // namespace

int main() {
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    return run_cgi_request();
}
