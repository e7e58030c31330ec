// Reading and matching discovery requests (see wsd_message.h).
#include "wsd_message.h"

#include "text.h"

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The next blank-separated word of rest, taken off its front; empty at the end.
std::string_view next_word(std::string_view &rest) {
    std::size_t first = 0;
    while (first < rest.size() && blank(rest[first]))
        ++first;
    std::size_t end = first;
    while (end < rest.size() && !blank(rest[end]))
        ++end;
    std::string_view word = slice(rest, first, end - first);
    rest = slice(rest, end);
    return word;
}

// Case-blind equality of ASCII letters, for a URI's scheme and authority.
bool same_folded(std::string_view a, std::string_view b) {
    return a.size() == b.size() && compare_ignoring_case(a, b) == 0;
}

// A URI cut as the rfc3986 rule compares it: scheme and authority, and the path whose segments
// are compared; the query and fragment take no part.
struct uri_parts {
    std::string_view scheme;
    std::string_view authority;
    std::string_view path;
    bool valid;
};

uri_parts cut_uri(std::string_view uri) {
    uri_parts parts{};
    std::size_t colon = uri.find(':');
    if (colon == 0 || colon == std::string_view::npos)
        return parts;
    parts.scheme = slice(uri, 0, colon);
    std::string_view rest = slice(uri, colon + 1);
    rest = slice(rest, 0, rest.find_first_of("?#"));
    if (rest.starts_with("//")) {
        rest = slice(rest, 2);
        std::size_t slash = rest.find('/');
        parts.authority = slice(rest, 0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : slice(rest, slash);
    }
    parts.path = rest;
    parts.valid = true;
    return parts;
}

// The path's next segment, taken off its front; a trailing "/" makes no segment of its own.
bool next_segment(std::string_view &path, std::string_view &segment) {
    if (path.starts_with("/"))
        path = slice(path, 1);
    if (path.empty())
        return false;
    std::size_t slash = path.find('/');
    segment = slice(path, 0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : slice(path, slash);
    return true;
}

bool rfc3986_matches(std::string_view asked, std::string_view ours) {
    uri_parts a = cut_uri(asked);
    uri_parts o = cut_uri(ours);
    if (!a.valid || !o.valid || !same_folded(a.scheme, o.scheme) ||
        !same_folded(a.authority, o.authority))
        return false;
    // Every segment of the asked path, in order, is the same segment of ours.
    std::string_view asked_segment;
    std::string_view our_segment;
    while (next_segment(a.path, asked_segment)) {
        if (!next_segment(o.path, our_segment) || asked_segment != our_segment)
            return false;
    }
    return true;
}

bool type_served(std::string_view ns, std::string_view name) {
    for (const served_type &type : kServedTypes) {
        if (type.ns == ns && type.name == name)
            return true;
    }
    return false;
}

bool types_match(const soap_document &document, std::size_t types) {
    std::string_view rest = document.at(types).text;
    for (std::string_view word = next_word(rest); !word.empty(); word = next_word(rest)) {
        std::size_t colon = word.find(':');
        std::string_view prefix =
            colon == std::string_view::npos ? std::string_view{} : slice(word, 0, colon);
        std::string_view name = colon == std::string_view::npos ? word : slice(word, colon + 1);
        bool declared = false;
        std::string_view ns = document.namespace_of(types, prefix, declared);
        if ((!declared && !prefix.empty()) || !type_served(ns, name))
            return false;
    }
    return true;
}

bool scopes_match(const soap_document &document, std::size_t scopes, std::string_view ours) {
    const xml_attribute *match_by = document.attribute(scopes, "", "MatchBy");
    std::string_view rule = match_by != nullptr ? trimmed(match_by->value) : std::string_view{};
    std::string_view rest = document.at(scopes).text;
    for (std::string_view asked = next_word(rest); !asked.empty(); asked = next_word(rest)) {
        bool found = false;
        std::string_view our_rest = ours;
        for (std::string_view our = next_word(our_rest); !found && !our.empty();
             our = next_word(our_rest))
            found = scope_matches(rule, asked, our);
        if (!found)
            return false;
    }
    return true;
}

std::size_t depth_of(const soap_document &document) {
    std::size_t deepest = 0;
    for (std::size_t i = 0; i < document.size(); ++i) {
        std::size_t depth = 1;
        for (std::size_t at = document.at(i).parent; at != kNoElement; at = document.at(at).parent)
            ++depth;
        deepest = depth > deepest ? depth : deepest;
    }
    return deepest;
}

// The header's text of this WS-Addressing element, trimmed; empty when absent.
std::string_view header_text(const soap_document &document, std::string_view name) {
    std::size_t element = document.child(document.header(), kAddressingNamespace, name);
    return element == kNoElement ? std::string_view{} : trimmed(document.at(element).text);
}

} // namespace

bool scope_matches(std::string_view rule, std::string_view asked, std::string_view ours) {
    if (rule.empty() || rule == kMatchByRfc3986)
        return rfc3986_matches(asked, ours);
    if (rule == kMatchByStrcmp0)
        return asked == ours;
    return false;
}

wsd_request read_wsd_request(std::string_view datagram, soap_document &document) {
    wsd_request request;
    if (datagram.size() > kMaxDatagramBytes || document.decode(datagram) != decode_error::none)
        return request;
    if (depth_of(document) > kMaxDiscoveryDepth)
        return request;
    const xml_element &operation = document.at(document.operation());
    if (operation.ns != kDiscoveryNamespace)
        return request;
    wsd_kind kind = wsd_kind::ignored;
    std::string_view action;
    if (operation.name == "Probe") {
        kind = wsd_kind::probe;
        action = "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe";
    } else if (operation.name == "Resolve") {
        kind = wsd_kind::resolve;
        action = "http://schemas.xmlsoap.org/ws/2005/04/discovery/Resolve";
    } else {
        return request;
    }
    // The Action, where the sender gives one, must name the same request as the Body.
    std::string_view given = header_text(document, "Action");
    std::string_view message_id = header_text(document, "MessageID");
    if ((!given.empty() && given != action) || message_id.empty() ||
        message_id.size() > kMaxMessageIdBytes)
        return request;
    request.kind = kind;
    request.message_id = message_id;
    request.operation = document.operation();
    return request;
}

bool probe_matches(const soap_document &document, std::size_t probe, const wsd_target &target) {
    std::size_t types = document.child(probe, kDiscoveryNamespace, "Types");
    if (types != kNoElement && !types_match(document, types))
        return false;
    std::size_t scopes = document.child(probe, kDiscoveryNamespace, "Scopes");
    return scopes == kNoElement || scopes_match(document, scopes, target.scopes);
}

bool resolve_matches(const soap_document &document, std::size_t resolve, const wsd_target &target) {
    std::size_t reference = document.child(resolve, kAddressingNamespace, "EndpointReference");
    std::size_t address = document.child(reference, kAddressingNamespace, "Address");
    return address != kNoElement && trimmed(document.at(address).text) == target.address;
}
