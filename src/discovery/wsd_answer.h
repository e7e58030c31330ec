// The messages the responder sends: ProbeMatches and ResolveMatches to one sender, Hello and
// Bye to the multicast group, each a SOAP 1.2 envelope with WS-Addressing (2004/08) and
// WS-Discovery (2005/04) headers, written without layout so that an answer is no larger than its
// content (about 1 KiB with the default scopes and one address).
#pragma once

#include <string_view>

#include "soap_answer.h"

enum class wsd_message { probe_matches, resolve_matches, hello, bye };

struct wsd_identity {
    std::string_view address; // the endpoint reference's address: urn:uuid:...
    std::string_view scopes;  // blank-separated URIs
    std::string_view xaddrs;  // blank-separated device service addresses; empty: none known
    unsigned long instance_id;
    unsigned long message_number; // the AppSequence's, counted up by each message written
};

// The whole message into out (cleared first). relates_to: the request's MessageID for a match,
// else empty; message_id: this message's, a urn:uuid:.
void write_wsd_message(answer_text &out, wsd_message kind, wsd_identity &identity,
                       std::string_view message_id, std::string_view relates_to);
