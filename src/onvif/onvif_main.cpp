// Entry point of onvif.cgi: the web server starts it once per request.
#include "onvif_request.h"

int main() {
    return run_onvif_request();
}
