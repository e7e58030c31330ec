// Unit tests of the cross-site rule's pieces that the end-to-end table reaches only in part: the
// host of an origin, and the rule over the three variables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "request_guard.h"

namespace {

// Feeds origin_host and is_cross_site tables of inputs, each with its expected answer beside it.
// EXPECT lets the remaining rows run after a mismatch, and the streamed input names the row that
// failed.
TEST(OriginHost, IsTheAuthorityBehindTheScheme) {
    struct row {
        const char *origin;
        std::string_view host;
    };
    const row rows[] = {
        {"http://camera", "camera"},
        {"https://192.0.2.1:8443", "192.0.2.1:8443"},
        {"http://[2001:db8::1]:8080", "[2001:db8::1]:8080"},
        {"http://camera/cgi-bin/x?y#z", "camera"},
        {"http://camera?x", "camera"},
        {"null", ""},
        {"camera", ""},
        {"://camera", ""},
        {"http://", ""},
    };
    for (const row &r : rows)
        EXPECT_EQ(origin_host(r.origin), r.host) << r.origin;
}

TEST(CrossSite, MetadataFirstThenOriginAgainstHost) {
    struct row {
        request_origin from;
        bool refused;
    };
    const row rows[] = {
        {{nullptr, nullptr, nullptr}, false},    {{"same-origin", "http://evil", "cam"}, false},
        {{"none", nullptr, nullptr}, false},     {{"same-site", nullptr, "cam"}, true},
        {{"Same-Origin", nullptr, "cam"}, true}, {{"", "http://cam", "cam"}, false},
        {{"", "http://cam", "CAM"}, true},       {{nullptr, "http://cam:80", "cam:8080"}, true},
        {{nullptr, "http://cam", "cam."}, true}, {{nullptr, "http://cam", nullptr}, true},
        {{nullptr, "null", ""}, true},
    };
    // Streaming a null const char * is undefined, so null fields print as (unset).
    for (const row &r : rows)
        EXPECT_EQ(is_cross_site(r.from), r.refused)
            << (r.from.fetch_site ? r.from.fetch_site : "(unset)") << " "
            << (r.from.origin ? r.from.origin : "(unset)") << " "
            << (r.from.host ? r.from.host : "(unset)");
}

} // namespace
