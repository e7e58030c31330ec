// Unit tests of the HTTP Digest login's field parser: the pairs a client writes, in every
// spacing and quoting the header allows, and the malformed headers it refuses.
#include <gtest/gtest.h>

#include <string>

#include "http_digest.h"

namespace {

// The fields that were given, as name=value in the struct's order.
std::string shown(const digest_fields &f) {
    std::string out;
    const std::pair<const char *, std::string_view> all[] = {
        {"username", f.username}, {"realm", f.realm},         {"nonce", f.nonce}, {"uri", f.uri},
        {"response", f.response}, {"algorithm", f.algorithm}, {"qop", f.qop},     {"nc", f.nc},
        {"cnonce", f.cnonce},
    };
    for (const auto &[name, value] : all) {
        if (value.data() == nullptr)
            continue;
        out += out.empty() ? "" : " ";
        out += std::string(name) + "=" + std::string(value);
    }
    return out;
}

TEST(DigestFields, ReadsThePairsAClientWrites) {
    const struct {
        const char *text;
        const char *fields;
    } rows[] = {
        {"", ""},
        {" username=\"admin\"", "username=admin"},
        {" username=\"admin\", realm=\"ONVIF\", nonce=\"00ab\", uri=\"/onvif/device_service\", "
         "algorithm=SHA-256, qop=auth, nc=00000001, cnonce=\"0a4f\", response=\"9f\"",
         "username=admin realm=ONVIF nonce=00ab uri=/onvif/device_service response=9f "
         "algorithm=SHA-256 qop=auth nc=00000001 cnonce=0a4f"},
        // Blanks and tabs around each part, empty list items, commas at either end.
        {"\tusername = \"admin\" ,\t,realm=ONVIF,", "username=admin realm=ONVIF"},
        {",,, qop=auth ,, nc=00000002 ,", "qop=auth nc=00000002"},
        // A quoted value holds what a token cannot: commas, blanks, '=' and the empty text.
        {" uri=\"/a,b c=d\", realm=\"\"", "realm= uri=/a,b c=d"},
        {" realm=", "realm="},
        {" realm=, qop=auth", "realm= qop=auth"},
        // An unquoted value may be Base64 text, as some clients write their cnonce.
        {" cnonce=ab+/==, nc=00000001", "nc=00000001 cnonce=ab+/=="},
        // Unknown fields pass unread; a repeated one takes its last value.
        {" opaque=\"x\", userhash=false, username=a, username=b", "username=b"},
        // Only the exact names are read.
        {" Username=admin, user=root", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        digest_fields fields;
        EXPECT_TRUE(parse_fields(row.text, fields));
        EXPECT_EQ(shown(fields), row.fields);
    }
}

TEST(DigestFields, RefusesMalformedHeaders) {
    const char *rows[] = {
        " username",
        " username admin",
        " =admin",
        " username=\"admin",
        " username=\"admin, realm=ONVIF",
        " username=\"ad\\\"min\"",
        " username=\"ad\\min\"",
        " username=\"admin\"realm=ONVIF",
        " username=admin realm=ONVIF",
        " username=ad;min",
        " qop=auth, nc",
        " user\"name=admin",
    };
    for (const char *text : rows) {
        SCOPED_TRACE(text);
        digest_fields fields;
        EXPECT_FALSE(parse_fields(text, fields));
    }
}

} // namespace
