// Entry point of sensor.cgi: the web server starts it once per request.
#include "sensor.h"

int main() {
    return run_cgi_request();
}
