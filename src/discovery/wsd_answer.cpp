// The discovery messages (see wsd_answer.h).
#include "wsd_answer.h"

#include "wsd_message.h"

namespace {

constexpr std::string_view kEnvelopeOpen =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
    " xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
    " xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"";
constexpr std::string_view kAnonymous =
    "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
constexpr std::string_view kMulticastTo = "urn:schemas-xmlsoap-org:ws:2005:04:discovery";
constexpr long kMetadataVersion = 1;

struct message_words {
    std::string_view action;
    std::string_view outer; // the Body's element
    std::string_view inner; // the match inside it, or empty
};

message_words words_of(wsd_message kind) {
    switch (kind) {
    case wsd_message::probe_matches:
        return {"http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches", "d:ProbeMatches",
                "d:ProbeMatch"};
    case wsd_message::resolve_matches:
        return {"http://schemas.xmlsoap.org/ws/2005/04/discovery/ResolveMatches",
                "d:ResolveMatches", "d:ResolveMatch"};
    case wsd_message::hello:
        return {"http://schemas.xmlsoap.org/ws/2005/04/discovery/Hello", "d:Hello", {}};
    case wsd_message::bye:
        break;
    }
    return {"http://schemas.xmlsoap.org/ws/2005/04/discovery/Bye", "d:Bye", {}};
}

void open_tag(answer_text &out, std::string_view name) {
    out.raw("<").raw(name).raw(">");
}

void close_tag(answer_text &out, std::string_view name) {
    out.raw("</").raw(name).raw(">");
}

} // namespace

void write_wsd_message(answer_text &out, wsd_message kind, wsd_identity &identity,
                       std::string_view message_id, std::string_view relates_to) {
    message_words words = words_of(kind);
    bool bye = kind == wsd_message::bye;
    out.clear();
    out.raw(kEnvelopeOpen);
    // Only the messages that name the types declare their prefixes.
    for (const served_type &type : kServedTypes) {
        if (!bye)
            out.raw(" xmlns:").raw(type.prefix).raw("=\"").raw(type.ns).raw("\"");
    }
    out.raw("><s:Header>");
    out.element("a:MessageID", message_id);
    if (!relates_to.empty())
        out.element("a:RelatesTo", relates_to);
    out.element("a:To", relates_to.empty() ? kMulticastTo : kAnonymous);
    out.element("a:Action", words.action);
    out.raw("<d:AppSequence InstanceId=\"").number(static_cast<long>(identity.instance_id));
    out.raw("\" MessageNumber=\"").number(static_cast<long>(++identity.message_number));
    out.raw("\"/></s:Header><s:Body>");
    open_tag(out, words.outer);
    if (!words.inner.empty())
        open_tag(out, words.inner);
    out.raw("<a:EndpointReference>").element("a:Address", identity.address);
    out.raw("</a:EndpointReference>");
    if (!bye) {
        out.raw("<d:Types>");
        for (const served_type &type : kServedTypes) {
            if (&type != kServedTypes)
                out.raw(" ");
            out.raw(type.prefix).raw(":").raw(type.name);
        }
        out.raw("</d:Types>");
        out.element("d:Scopes", identity.scopes);
        if (!identity.xaddrs.empty())
            out.element("d:XAddrs", identity.xaddrs);
        out.raw("<d:MetadataVersion>").number(kMetadataVersion).raw("</d:MetadataVersion>");
    }
    if (!words.inner.empty())
        close_tag(out, words.inner);
    close_tag(out, words.outer);
    out.raw("</s:Body></s:Envelope>");
}
