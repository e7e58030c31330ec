// The one writer of every answer's texts: whatever bytes a value holds, the answer is
// well-formed XML, with what XML cannot carry shown as U+FFFD and the rest kept as it was.
#include "soap_answer.h"

#include <gtest/gtest.h>

#include <string>

#include "soap_envelope.h"

namespace {

TEST(AnswerText, EveryValueMakesWellFormedXml) {
    const std::string kReplaced = "\xEF\xBF\xBD";
    struct row {
        const char *what;
        std::string value;
        std::string shown; // as a reader of the answer sees the text
    };
    const row rows[] = {
        {"plain text", "Camera C-1", "Camera C-1"},
        {"the specials", "A & B <x> \"q\" 'a'", "A & B <x> \"q\" 'a'"},
        {"tab, LF and CR stay", "a\tb\nc", "a\tb\nc"},
        {"an escape byte", "Cam\x1b[31m", "Cam" + kReplaced + "[31m"},
        {"a NUL and DEL", std::string("a\0b\x7f", 4), "a" + kReplaced + "b\x7f"},
        {"Latin-1, no UTF-8", "Caf\xe9 Cr\xe8me", "Caf" + kReplaced + " Cr" + kReplaced + "me"},
        {"UTF-8 kept", "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7",
         "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7"},
        {"an overlong form", "a\xc0\xafz", "a" + kReplaced + kReplaced + "z"},
        {"a surrogate", "a\xed\xa0\x80z", "a" + kReplaced + kReplaced + kReplaced + "z"},
        {"a sequence cut short at the end", "ab\xe2\x82", "ab" + kReplaced + kReplaced},
        {"U+FFFE and U+FFFF", "a\xef\xbf\xbe\xef\xbf\xbfz", "a" + kReplaced + kReplaced + "z"},
    };
    for (const row &r : rows) {
        static answer_text out;
        out.clear();
        out.raw("<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body>")
            .raw("<x:Value xmlns:x=\"urn:x\" a=\"")
            .escaped(r.value)
            .raw("\">")
            .escaped(r.value)
            .raw("</x:Value></e:Body></e:Envelope>");
        ASSERT_FALSE(out.full()) << r.what;
        static soap_document document;
        ASSERT_EQ(document.decode(out.text()), decode_error::none) << r.what << ": " << out.text();
        const xml_element &value = document.at(document.operation());
        EXPECT_EQ(value.text, r.shown) << r.what;
        const xml_attribute *attribute = document.attribute(document.operation(), "", "a");
        ASSERT_NE(attribute, nullptr) << r.what;
        // Attribute values are normalised by the reader: its tab and line ends become spaces.
        std::string normalised = r.shown;
        for (char &c : normalised)
            c = c == '\t' || c == '\n' || c == '\r' ? ' ' : c;
        EXPECT_EQ(attribute->value, normalised) << r.what;
    }
}

} // namespace
