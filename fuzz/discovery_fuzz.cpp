// Fuzz target of the discovery responder's decoder and matcher: any datagram. A request it takes
// is a Probe or a Resolve of WS-Discovery with a bounded MessageID inside a datagram within the
// bound; matching it never fails on any input; and the same datagram is always read the same way.
#include <cstdint>

#include "support.h"
#include "wsd_message.h"

namespace {

soap_document first;
soap_document second;
const wsd_target kTarget{"onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/Cam",
                         "urn:uuid:0a1b2c3d-0000-5000-8000-000000000001"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view datagram = fuzz::as_text(data, size);
    wsd_request request = read_wsd_request(datagram, first);
    wsd_request again = read_wsd_request(datagram, second);
    FUZZ_CHECK(request.kind == again.kind && request.message_id == again.message_id);
    if (request.kind == wsd_kind::ignored)
        return 0;
    FUZZ_CHECK(size <= kMaxDatagramBytes);
    FUZZ_CHECK(!request.message_id.empty() && request.message_id.size() <= kMaxMessageIdBytes);
    const xml_element &operation = first.at(request.operation);
    FUZZ_CHECK(operation.ns == kDiscoveryNamespace);
    if (request.kind == wsd_kind::probe) {
        FUZZ_CHECK(operation.name == "Probe");
        FUZZ_CHECK(probe_matches(first, request.operation, kTarget) ==
                   probe_matches(second, again.operation, kTarget));
    } else {
        FUZZ_CHECK(operation.name == "Resolve");
        FUZZ_CHECK(resolve_matches(first, request.operation, kTarget) ==
                   resolve_matches(second, again.operation, kTarget));
    }
    return 0;
}
