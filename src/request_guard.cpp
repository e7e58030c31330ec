// The cross-site rule: fetch metadata first, then Origin against Host (see request_guard.h).
#include "request_guard.h"

#include "cgi_input.h"

namespace {

// An unset variable and an empty one both mean the browser said nothing.
std::string_view said(const char *value) {
    return value != nullptr ? std::string_view(value) : std::string_view();
}

} // namespace

request_origin read_request_origin() {
    return {cgi_variable("HTTP_SEC_FETCH_SITE", nullptr), cgi_variable("HTTP_ORIGIN", nullptr),
            cgi_variable("HTTP_HOST", nullptr)};
}

std::string_view origin_host(std::string_view origin) {
    constexpr std::string_view kSchemeEnd = "://";
    std::size_t scheme_end = origin.find(kSchemeEnd);
    if (scheme_end == std::string_view::npos || scheme_end == 0)
        return {};
    std::string_view rest = origin;
    rest.remove_prefix(scheme_end + kSchemeEnd.size());
    // An origin has no path, but a hand-made header may: the host ends where one would begin.
    std::size_t end = rest.find_first_of("/?#");
    if (end != std::string_view::npos)
        rest.remove_suffix(rest.size() - end);
    return rest;
}

bool is_cross_site(const request_origin &from) {
    std::string_view fetch_site = said(from.fetch_site);
    if (!fetch_site.empty())
        return fetch_site != "same-origin" && fetch_site != "none";
    std::string_view origin = said(from.origin);
    if (origin.empty())
        return false;
    std::string_view host = origin_host(origin);
    // Compared as sent, byte for byte: browsers write both in lower case and leave out a
    // default port in both.
    return host.empty() || host != said(from.host);
}
