// Unit tests of the cross-site rule's pieces that the end-to-end table reaches only in part: the
// host of an origin, and the bounds of an audit line (every outside text escaped, cut at its
// field size, the whole line cut with a mark and never written past its buffer).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "audit.h"
#include "request_guard.h"

namespace {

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
    for (const row &r : rows)
        EXPECT_EQ(is_cross_site(r.from), r.refused)
            << (r.from.fetch_site ? r.from.fetch_site : "(unset)") << " "
            << (r.from.origin ? r.from.origin : "(unset)") << " "
            << (r.from.host ? r.from.host : "(unset)");
}

TEST(AuditLine, EscapesOutsideBytesAndMarksAMissingText) {
    audit_line line;
    std::string all;
    for (int byte = 1; byte < 256; ++byte)
        all += static_cast<char>(byte);
    line.text("a ").outside(nullptr).text(" ").outside("").text(" ").outside("x\\y z");
    EXPECT_STREQ(line.c_str(), "a - - x\\x5Cy\\x20z");

    audit_line bytes;
    std::string_view text = bytes.outside(all.substr(0, kAuditFieldSize).c_str()).c_str();
    for (char c : text)
        EXPECT_TRUE(c > ' ' && c < 0x7F) << static_cast<int>(c);
    EXPECT_EQ(text.substr(0, 8), "\\x01\\x02");
    EXPECT_EQ(text.substr(text.size() - 4), "\\x80");
}

TEST(AuditLine, CutsAFieldAndTheWholeLine) {
    std::string longest(kAuditFieldSize + 1, 'a');
    audit_line field;
    EXPECT_EQ(std::string(field.outside(longest.c_str()).c_str()),
              std::string(kAuditFieldSize, 'a') + "...");
    audit_line exact;
    longest.pop_back();
    EXPECT_EQ(std::string(exact.outside(longest.c_str()).c_str()), longest);

    // Escaped control bytes take four characters each: the line fills up long before the loop
    // ends, and what was written stays whole, an escape never broken.
    std::string controls(kAuditFieldSize, '\n');
    audit_line full;
    full.text("start");
    for (int i = 0; i < 20; ++i)
        full.text(" ").outside(controls.c_str());
    std::string text = full.c_str();
    EXPECT_LT(text.size(), kAuditLineSize);
    EXPECT_GE(text.size(), kAuditLineSize - 8);
    EXPECT_EQ(text.substr(0, 6), "start ");
    EXPECT_EQ(text.substr(text.size() - 3), "...");
    std::string_view body(text.data(), text.size() - 3);
    EXPECT_EQ(body.substr(body.rfind("\\x0A")), "\\x0A");
    // Nothing more goes in once it is cut.
    full.text("more");
    EXPECT_EQ(std::string(full.c_str()), text);
}

} // namespace
