// Unit tests of the audit trail's line, which the end-to-end tests reach only in part: every
// outside text escaped, cut at its field size, the whole line cut with a mark and never written
// past its buffer.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "audit.h"

namespace {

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
