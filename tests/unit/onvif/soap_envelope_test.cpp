// Unit tests of the envelope decoder's namespaces: the prefixes it resolves itself come out as
// expat's namespace processing gives them, and what that processing refuses stays refused.
#include <gtest/gtest.h>

#include <string_view>

#include "soap_envelope.h"

namespace {

constexpr std::string_view kOpen =
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
    "<s:Body>";
constexpr std::string_view kClose = "</s:Body></s:Envelope>";

soap_document document;

decode_error decode_operation(std::string_view operation) {
    static char body[4096];
    std::size_t length = 0;
    for (std::string_view part : {kOpen, operation, kClose}) {
        part.copy(body + length, part.size());
        length += part.size();
    }
    return document.decode({body, length});
}

TEST(EnvelopeNamespaces, ResolvesEachPrefixInScope) {
    const struct {
        std::string_view operation;
        std::string_view ns;        // the operation's
        std::string_view attribute; // the namespace of its attribute "a", when it has one
    } rows[] = {
        {"<Op xmlns=\"urn:d\"/>", "urn:d", ""},
        {"<p:Op xmlns:p=\"urn:p\" p:a=\"1\"/>", "urn:p", "urn:p"},
        {"<Op a=\"1\"/>", "", ""},
        {"<s:Op/>", "http://www.w3.org/2003/05/soap-envelope", ""},
        // A prefix declared again inside, and the default one undeclared.
        {"<s:Op xmlns:s=\"urn:inner\" s:a=\"1\"/>", "urn:inner", "urn:inner"},
        {"<Op xmlns=\"\"/>", "", ""},
        {"<Op xmlns:x=\"urn:x\" xml:a=\"en\"/>", "", "http://www.w3.org/XML/1998/namespace"},
        // Forms the decoder leaves to expat: a name outside ASCII, a reserved prefix declared as
        // it must be, a processing instruction.
        {"<p:\xc3\xa9 xmlns:p=\"urn:p\"/>", "urn:p", ""},
        {"<Op xmlns:xml=\"http://www.w3.org/XML/1998/namespace\" xml:a=\"1\"/>", "",
         "http://www.w3.org/XML/1998/namespace"},
        {"<?pi x?><p:Op xmlns:p=\"urn:p\"/>", "urn:p", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.operation);
        ASSERT_EQ(decode_operation(row.operation), decode_error::none);
        EXPECT_EQ(document.at(document.operation()).ns, row.ns);
        const xml_attribute *a = document.attribute(document.operation(), row.attribute, "a");
        if (row.operation.find(":a=") != std::string_view::npos ||
            row.operation.find(" a=") != std::string_view::npos) {
            EXPECT_NE(a, nullptr);
        }
    }
}

TEST(EnvelopeNamespaces, RefusesWhatNamespaceProcessingRefuses) {
    const std::string_view rows[] = {
        "<q:Op/>",                                                       // an unbound prefix
        "<Op q:a=\"1\"/>",                                               // on an attribute
        "<Op xmlns:p=\"\"/>",                                            // a prefix undeclared
        "<Op xmlns:p=\"urn:p\" xmlns:q=\"urn:p\" p:a=\"1\" q:a=\"2\"/>", // one name twice
        "<p:q:Op xmlns:p=\"urn:p\"/>",                                   // two colons
        "<p:1Op xmlns:p=\"urn:p\"/>",                                    // no name after the colon
        "<Op xmlns:xmlns=\"urn:x\"/>",                                   // the reserved prefixes
        "<Op xmlns:xml=\"urn:x\"/>",
        "<Op xmlns:p=\"http://www.w3.org/2000/xmlns/\"/>", // and namespaces
        "<Op xmlns=\"http://www.w3.org/XML/1998/namespace\"/>",
        "<Op xmlns:p=\"urn:a b\"/>", // the separator in a namespace
        "<xmlns:Op/>",
    };
    for (std::string_view operation : rows) {
        SCOPED_TRACE(operation);
        EXPECT_EQ(decode_operation(operation), decode_error::malformed);
        EXPECT_EQ(document.size(), 0u);
    }
}

} // namespace
