// The discovery requests the responder answers, read from one datagram: a Probe or a Resolve of
// WS-Discovery (2005/04) in a SOAP 1.2 envelope with WS-Addressing (2004/08) headers. Everything
// else (Hello, Bye, matches of other devices, unknown actions, SOAP 1.1, faults) is ignored.
//
// The datagram is untrusted. It is decoded by onvif.cgi's envelope decoder (expat, no document
// types, its element, attribute and arena bounds), after a datagram over kMaxDatagramBytes has
// been refused, and a request nested deeper than kMaxDiscoveryDepth or with a MessageID over
// kMaxMessageIdBytes is ignored. Nothing in it chooses where an answer goes: ReplyTo is not read,
// the answer always goes back to the datagram's sender.
//
// Matching follows WS-Discovery: a Probe matches when every type it names (qualified names,
// resolved with the prefixes in scope) is one the responder serves, and every scope it names
// matches one of the responder's by its MatchBy rule: rfc3986 (the default) or strcmp0. A rule
// of any other kind matches nothing. A Resolve matches when its endpoint reference's address is
// the responder's.
#pragma once

#include <cstddef>
#include <string_view>

#include "soap_envelope.h"

inline constexpr std::size_t kMaxDatagramBytes = 4096;
inline constexpr std::size_t kMaxDiscoveryDepth = 8;
inline constexpr std::size_t kMaxMessageIdBytes = 256;

inline constexpr std::string_view kDiscoveryNamespace =
    "http://schemas.xmlsoap.org/ws/2005/04/discovery";
inline constexpr std::string_view kAddressingNamespace =
    "http://schemas.xmlsoap.org/ws/2004/08/addressing";
inline constexpr std::string_view kMatchByRfc3986 =
    "http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc3986";
inline constexpr std::string_view kMatchByStrcmp0 =
    "http://schemas.xmlsoap.org/ws/2005/04/discovery/strcmp0";

// The types the responder serves, as namespace and local name, with the prefix its own messages
// give the namespace.
struct served_type {
    std::string_view prefix;
    std::string_view ns;
    std::string_view name;
};
inline constexpr served_type kServedTypes[] = {
    {"dn", "http://www.onvif.org/ver10/network/wsdl", "NetworkVideoTransmitter"},
    {"tds", "http://www.onvif.org/ver10/device/wsdl", "Device"},
};

enum class wsd_kind { ignored, probe, resolve };

struct wsd_request {
    wsd_kind kind = wsd_kind::ignored;
    std::string_view message_id; // into the document, trimmed
    std::size_t operation = kNoElement;
};

// The request the datagram holds; the document keeps what the views point into.
wsd_request read_wsd_request(std::string_view datagram, soap_document &document);

// What the responder is, for matching.
struct wsd_target {
    std::string_view scopes;  // blank-separated URIs
    std::string_view address; // the endpoint reference's address, urn:uuid:...
};

bool probe_matches(const soap_document &document, std::size_t probe, const wsd_target &target);
bool resolve_matches(const soap_document &document, std::size_t resolve, const wsd_target &target);
// One scope of a Probe against one of the target's under the rule (a MatchBy URI; empty for the
// default).
bool scope_matches(std::string_view rule, std::string_view asked, std::string_view ours);
