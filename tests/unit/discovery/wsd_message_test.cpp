// The discovery decoder and matcher: which datagrams are requests, and which requests match.
#include <gtest/gtest.h>

#include <string>

#include "wsd_message.h"

namespace {

const std::string kOpen = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
                          " xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
                          " xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
                          " xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">";

std::string envelope(const std::string &action, const std::string &body,
                     const std::string &message_id = "uuid:1") {
    std::string header = "<s:Header>";
    if (!message_id.empty())
        header += "<a:MessageID>" + message_id + "</a:MessageID>";
    if (!action.empty())
        header +=
            "<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/" + action + "</a:Action>";
    return kOpen + header + "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

constexpr char kScopes[] = "onvif://www.onvif.org/type/video_encoder "
                           "onvif://www.onvif.org/hardware/CAM%201 onvif://www.onvif.org/name/Cam";
const wsd_target kTarget{kScopes, "urn:uuid:0a1b2c3d-0000-5000-8000-000000000001"};

struct probe_case {
    const char *what;
    std::string probe;
    bool matches;
};

TEST(WsdMessage, ReadsProbesAndResolvesAndIgnoresEverythingElse) {
    soap_document document;
    wsd_request probe = read_wsd_request(envelope("Probe", "<d:Probe/>", " uuid:7 "), document);
    EXPECT_EQ(probe.kind, wsd_kind::probe);
    EXPECT_EQ(probe.message_id, "uuid:7");
    EXPECT_EQ(read_wsd_request(envelope("Resolve", "<d:Resolve/>"), document).kind,
              wsd_kind::resolve);
    // A body without an Action header is taken by its body.
    EXPECT_EQ(read_wsd_request(envelope("", "<d:Probe/>"), document).kind, wsd_kind::probe);

    struct {
        const char *what;
        std::string datagram;
    } ignored[] = {
        {"Hello", envelope("Hello", "<d:Hello/>")},
        {"another device's answer", envelope("ProbeMatches", "<d:ProbeMatches/>")},
        {"an unknown action", envelope("Subscribe", "<d:Subscribe/>")},
        {"an action that is not the body's", envelope("Resolve", "<d:Probe/>")},
        {"no MessageID", envelope("Probe", "<d:Probe/>", "")},
        {"a MessageID over the bound",
         envelope("Probe", "<d:Probe/>", std::string(kMaxMessageIdBytes + 1, 'u'))},
        {"a Probe of another WS-Discovery's namespace",
         envelope("Probe",
                  "<Probe xmlns=\"http://docs.oasis-open.org/ws-dd/ns/discovery/2009/01\"/>")},
        {"a document type",
         "<!DOCTYPE s:Envelope [<!ENTITY x \"y\">]>" + envelope("Probe", "<d:Probe/>")},
        {"SOAP 1.1",
         "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body>"
         "<d:Probe xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"/></e:Body>"
         "</e:Envelope>"},
        {"nesting past the bound",
         envelope("Probe",
                  "<d:Probe><d:Scopes><x><y><z><w><v>a</v></w></z></y></x></d:Scopes></d:Probe>")},
        {"a datagram over the bound",
         envelope("Probe", "<d:Probe/>" + std::string(kMaxDatagramBytes, ' '))},
        {"cut short", envelope("Probe", "<d:Probe/>").substr(0, 200)},
    };
    for (const auto &c : ignored)
        EXPECT_EQ(read_wsd_request(c.datagram, document).kind, wsd_kind::ignored) << c.what;
}

TEST(WsdMessage, ProbesMatchTheServedTypesAndTheScopes) {
    const probe_case cases[] = {
        {"no types, no scopes", "<d:Probe/>", true},
        {"the transmitter by the envelope's prefix",
         "<d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe>", true},
        {"both types, prefixes declared where they stand",
         "<d:Probe><d:Types xmlns:p=\"http://www.onvif.org/ver10/device/wsdl\" "
         "xmlns:q=\"http://www.onvif.org/ver10/network/wsdl\">p:Device\n q:NetworkVideoTransmitter"
         "</d:Types></d:Probe>",
         true},
        {"a default namespace",
         "<d:Probe><d:Types xmlns=\"http://www.onvif.org/ver10/device/wsdl\">Device</d:Types>"
         "</d:Probe>",
         true},
        {"a type not served",
         "<d:Probe><d:Types>dn:NetworkVideoTransmitter dn:Printer</d:Types></d:Probe>", false},
        {"the right name in another namespace",
         "<d:Probe><d:Types xmlns:o=\"urn:other\">o:Device</d:Types></d:Probe>", false},
        {"an undeclared prefix", "<d:Probe><d:Types>tds:Device</d:Types></d:Probe>", false},
        {"scopes by the default rule",
         "<d:Probe><d:Scopes>onvif://www.onvif.org/type onvif://www.onvif.org/name/Cam"
         "</d:Scopes></d:Probe>",
         true},
        {"a scope of ours missing",
         "<d:Probe><d:Scopes>onvif://www.onvif.org/type onvif://www.onvif.org/location/x"
         "</d:Scopes></d:Probe>",
         false},
        {"strcmp0, equal",
         "<d:Probe><d:Scopes MatchBy=\"http://schemas.xmlsoap.org/ws/2005/04/discovery/strcmp0\">"
         "onvif://www.onvif.org/name/Cam</d:Scopes></d:Probe>",
         true},
        {"strcmp0, a prefix only",
         "<d:Probe><d:Scopes MatchBy=\"http://schemas.xmlsoap.org/ws/2005/04/discovery/strcmp0\">"
         "onvif://www.onvif.org/name</d:Scopes></d:Probe>",
         false},
        {"a rule not known",
         "<d:Probe><d:Scopes MatchBy=\"urn:mine\">onvif://www.onvif.org/name"
         "</d:Scopes></d:Probe>",
         false},
    };
    for (const probe_case &c : cases) {
        soap_document document;
        wsd_request request = read_wsd_request(envelope("Probe", c.probe), document);
        ASSERT_EQ(request.kind, wsd_kind::probe) << c.what;
        EXPECT_EQ(probe_matches(document, request.operation, kTarget), c.matches) << c.what;
    }
}

TEST(WsdMessage, ScopeRules) {
    const std::string_view rfc = kMatchByRfc3986;
    struct {
        std::string_view rule, asked, ours;
        bool matches;
    } cases[] = {
        {"", "onvif://www.onvif.org/name/Cam", "onvif://www.onvif.org/name/Cam", true},
        {rfc, "onvif://www.onvif.org/name", "onvif://www.onvif.org/name/Cam", true},
        {rfc, "onvif://www.onvif.org", "onvif://www.onvif.org/name/Cam", true},
        {rfc, "onvif://www.onvif.org/name/", "onvif://www.onvif.org/name/Cam", true},
        {rfc, "ONVIF://WWW.ONVIF.ORG/name", "onvif://www.onvif.org/name/Cam", true},
        // A NUL is a byte of the authority, not its end.
        {rfc, std::string_view{"onvif://www.onvif.org\0/name", 27},
         "onvif://www.onvif.org/name/Cam", false},
        // Segments whole and case-sensitive.
        {rfc, "onvif://www.onvif.org/na", "onvif://www.onvif.org/name/Cam", false},
        {rfc, "onvif://www.onvif.org/Name", "onvif://www.onvif.org/name/Cam", false},
        {rfc, "onvif://www.onvif.org/name/Cam/x", "onvif://www.onvif.org/name/Cam", false},
        {rfc, "onvif://other.org/name", "onvif://www.onvif.org/name/Cam", false},
        {rfc, "http://www.onvif.org/name", "onvif://www.onvif.org/name/Cam", false},
        {rfc, "onvif://www.onvif.org/name/Cam?q#f", "onvif://www.onvif.org/name/Cam", true},
        {rfc, "no scheme", "onvif://www.onvif.org/name/Cam", false},
        {kMatchByStrcmp0, "onvif://www.onvif.org/name/Cam", "onvif://www.onvif.org/name/Cam", true},
        {kMatchByStrcmp0, "ONVIF://www.onvif.org/name/Cam", "onvif://www.onvif.org/name/Cam",
         false},
        {"urn:unknown", "onvif://www.onvif.org/name/Cam", "onvif://www.onvif.org/name/Cam", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(scope_matches(c.rule, c.asked, c.ours), c.matches)
            << c.rule << " " << c.asked << " " << c.ours;
}

TEST(WsdMessage, ResolvesMatchTheEndpointAddressOnly) {
    struct {
        std::string address;
        bool matches;
    } cases[] = {
        {"urn:uuid:0a1b2c3d-0000-5000-8000-000000000001", true},
        {" urn:uuid:0a1b2c3d-0000-5000-8000-000000000001\n", true},
        {"urn:uuid:0a1b2c3d-0000-5000-8000-000000000002", false},
        {"", false},
    };
    for (const auto &c : cases) {
        soap_document document;
        wsd_request request = read_wsd_request(
            envelope("Resolve", "<d:Resolve><a:EndpointReference><a:Address>" + c.address +
                                    "</a:Address></a:EndpointReference></d:Resolve>"),
            document);
        ASSERT_EQ(request.kind, wsd_kind::resolve);
        EXPECT_EQ(resolve_matches(document, request.operation, kTarget), c.matches) << c.address;
    }
    soap_document document;
    wsd_request bare = read_wsd_request(envelope("Resolve", "<d:Resolve/>"), document);
    EXPECT_FALSE(resolve_matches(document, bare.operation, kTarget));
}

} // namespace
