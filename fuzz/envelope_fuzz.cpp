// Fuzz target of onvif.cgi's envelope decoder: any body. A decoded document keeps the bounds and
// shape it promises (a SOAP 1.2 Envelope with a Body and an operation, parents before children,
// every text and name inside the decoder's own storage); a refused one holds nothing; the same
// body always decodes the same way.
#include <cstdint>

#include "soap_envelope.h"
#include "support.h"

namespace {

soap_document first;
soap_document second;

std::size_t depth_of(const soap_document &document, std::size_t at) {
    std::size_t depth = 0;
    for (; at != kNoElement; at = document.at(at).parent) {
        ++depth;
        FUZZ_CHECK(depth <= kMaxDepth);
    }
    return depth;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view body = fuzz::as_text(data, size);
    decode_error error = first.decode(body);
    FUZZ_CHECK(second.decode(body) == error);
    if (error != decode_error::none) {
        FUZZ_CHECK(first.size() == 0);
        return 0;
    }
    FUZZ_CHECK(first.size() >= 3 && first.size() <= kMaxElements && first.size() == second.size());
    FUZZ_CHECK(first.at(0).name == "Envelope" && first.at(0).ns == kSoapEnvelopeNamespace);
    std::size_t operation = first.operation();
    FUZZ_CHECK(operation < first.size());
    const xml_element &body_element = first.at(first.at(operation).parent);
    FUZZ_CHECK(body_element.name == "Body" && body_element.ns == kSoapEnvelopeNamespace);
    FUZZ_CHECK(body_element.parent == 0);
    for (std::size_t i = 0; i < first.size(); ++i) {
        const xml_element &element = first.at(i);
        FUZZ_CHECK(element.text.size() <= kMaxTextBytes);
        FUZZ_CHECK(i == 0 ? element.parent == kNoElement : element.parent < i);
        FUZZ_CHECK(element.name == second.at(i).name && element.text == second.at(i).text);
        depth_of(first, i);
        for (std::size_t c = element.first_child; c != kNoElement; c = first.at(c).next)
            FUZZ_CHECK(c > i && c < first.size() && first.at(c).parent == i);
    }
    return 0;
}
