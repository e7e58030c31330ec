// Where a request comes from, as the browser tells it, and whether another site sent it. A web
// page of any site can make the owner's browser send a form or load an image here, and a request
// with parameters changes the camera (a GET saves as well as a POST), so such a request is refused.
//
// The rule: Sec-Fetch-Site decides when the browser sends it ("same-origin" and "none", typed or
// bookmarked, pass; "same-site", "cross-site" and anything else do not). Older browsers send no
// fetch metadata: then an Origin must name exactly the host and port the request was sent to. A
// request with neither header (curl, scripts, the camera's own tools) passes as it always has.
// Only CGI variables are read; nothing is kept, and nothing is read past the end of a variable.
#pragma once

#include <string_view>

// The CGI variables of the rule; each NULL when the server did not set it.
struct request_origin {
    const char *fetch_site; // HTTP_SEC_FETCH_SITE
    const char *origin;     // HTTP_ORIGIN
    const char *host;       // HTTP_HOST
};

request_origin read_request_origin();

// true when the request was sent for another origin and must change nothing.
bool is_cross_site(const request_origin &from);

// The host and port of an origin such as "http://camera:8080" ("camera:8080"), empty when it
// names none ("null", no scheme).
std::string_view origin_host(std::string_view origin);
