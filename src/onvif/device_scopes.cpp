// The camera's scopes (see device_scopes.h).
#include "device_scopes.h"

#include <cstdio>
#include <cstring>

#include "text.h"

namespace {

bool unreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// head as it stands, then the segment percent-encoded; a scope that would not fit is left out.
void add(scope_list &list, std::string_view head, std::string_view segment) {
    if (list.count == kMaxScopes)
        return;
    char text[kMaxDeviceLine + 1];
    std::size_t length = 0;
    auto put = [&](char c) {
        if (length < kMaxDeviceLine)
            text[length] = c;
        ++length;
    };
    for (char c : head)
        put(c);
    for (char c : segment) {
        if (unreserved(c)) {
            put(c);
            continue;
        }
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
        for (int i = 0; i < 3; ++i)
            put(hex[i]);
    }
    if (length > kMaxDeviceLine)
        return;
    device_line &into = list.items[list.count++];
    std::memcpy(into.text, text, length);
    into.text[length] = '\0';
}

scope_list make_scopes() {
    const device_facts &device = the_device();
    scope_list list;
    // Each fixed scope is the prefix, its category and one segment.
    struct fixed_scope {
        std::string_view category;
        std::string_view segment;
        bool shown;
    };
    const fixed_scope kFixed[] = {
        {"type/", "video_encoder", true},
        {"Profile/", "Streaming", !device.stream_uri.view().empty()},
        {"hardware/", device.model.view(), true},
        {"name/", device.name.view(), true},
    };
    for (const fixed_scope &scope : kFixed) {
        char head[kScopePrefix.size() + 16];
        std::snprintf(head, sizeof head, "%.*s%.*s", static_cast<int>(kScopePrefix.size()),
                      kScopePrefix.data(), static_cast<int>(scope.category.size()),
                      scope.category.data());
        if (scope.shown)
            add(list, head, scope.segment);
    }
    std::string_view rest = device.scopes.view();
    while (!rest.empty()) {
        std::size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        std::size_t end = rest.find_first_of(" \t");
        std::string_view scope = slice(rest, 0, end);
        add(list, scope, {});
        rest.remove_prefix(scope.size());
    }
    return list;
}

scope_list scopes;
bool scopes_made = false;

} // namespace

const scope_list &the_scopes() {
    if (!scopes_made) {
        scopes = make_scopes();
        scopes_made = true;
    }
    return scopes;
}
