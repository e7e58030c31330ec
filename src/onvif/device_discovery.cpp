// The Device service's discovery settings (see device_discovery.h).
#include "device_discovery.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "discovery_config.h"
#include "settings_file.h"
#include "text.h"

namespace {

constexpr std::string_view kTds = kDeviceNamespace;

constexpr soap_fault kTooManyScopes = {fault_code::receiver, "ter:Action", "ter:TooManyScopes",
                                       "The camera keeps at most 16 configurable scopes, 512 "
                                       "characters in all",
                                       0};
constexpr soap_fault kFixedScope = {fault_code::sender, "ter:OperationProhibited", "ter:FixedScope",
                                    "A fixed scope cannot be removed", 0};
constexpr soap_fault kNoScope = {fault_code::sender, "ter:InvalidArgVal", "ter:NoScope",
                                 "The camera has no such scope to remove", 0};
constexpr soap_fault kBadScope = {fault_code::sender, "ter:InvalidArgVal", "",
                                  "A scope is not a URI of at most 128 characters", 0};
constexpr soap_fault kBadMode = {fault_code::sender, "ter:InvalidArgVal", "",
                                 "The discovery mode is Discoverable or NonDiscoverable", 0};
constexpr soap_fault kNotStored = {fault_code::receiver, "ter:Action", "",
                                   "The camera could not store its discovery settings", 0};

// Calls each blank-separated word of list.
template <typename each> void for_each_scope(std::string_view list, each &&call) {
    while (!list.empty()) {
        std::size_t end = list.find(' ');
        std::string_view scope = slice(list, 0, end);
        list = end == std::string_view::npos ? std::string_view{} : slice(list, end + 1);
        if (!scope.empty())
            call(scope);
    }
}

bool listed(std::string_view list, std::string_view scope) {
    bool found = false;
    for_each_scope(list, [&](std::string_view item) { found = found || item == scope; });
    return found;
}

// A configurable scope list under construction, bounded as the settings file takes it.
struct scope_list {
    char text[kMaxConfigurableScopesBytes + 1] = {};
    std::size_t length = 0;
    std::size_t count = 0;
    bool over = false;

    // Added unless the camera has it already (fixed, or listed here).
    void add(std::string_view fixed, std::string_view scope) {
        if (listed(fixed, scope) || listed({text, length}, scope))
            return;
        std::size_t need = scope.size() + (length > 0 ? 1 : 0);
        if (count == kMaxConfigurableScopes || length + need > kMaxConfigurableScopesBytes) {
            over = true;
            return;
        }
        if (length > 0)
            text[length++] = ' ';
        std::memcpy(text + length, scope.data(), scope.size());
        length += scope.size();
        text[length] = '\0';
        ++count;
    }
};

// Whether every child of the operation of this name is a usable scope.
bool scopes_usable(const soap_document &request, std::string_view element) {
    for (std::size_t at = request.at(request.operation()).first_child; at != kNoElement;
         at = request.at(at).next) {
        const xml_element &item = request.at(at);
        if (item.ns == kTds && item.name == element && !usable_scope(trimmed(item.text)))
            return false;
    }
    return true;
}

template <typename each>
void for_each_item(const soap_document &request, std::string_view element, each &&call) {
    for (std::size_t at = request.at(request.operation()).first_child; at != kNoElement;
         at = request.at(at).next) {
        const xml_element &item = request.at(at);
        if (item.ns == kTds && item.name == element)
            call(trimmed(item.text));
    }
}

// The settings file read, changed by change (false: refused, its fault sent) and written whole
// under the saver's lock, so that two clients' changes never lose one another. The file is made
// first where it is missing, readable by the discovery responder.
template <typename changer> bool save_settings(soap_response &response, changer &&change) {
    int made =
        open(kDiscoverySettingsFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (made >= 0)
        close(made);
    else if (errno != EEXIST) {
        response.send_fault(kNotStored);
        return false;
    }
    settings_save save;
    file_text text;
    if (save.begin(kDiscoverySettingsFile, &text) != status::ok) {
        response.send_fault(kNotStored);
        return false;
    }
    discovery_settings settings = parse_discovery_settings({text.data, text.size});
    std::free(text.data);
    if (!change(settings))
        return false;
    char written[kMaxDiscoverySettingsBytes];
    std::size_t length = settings_text(settings, written, sizeof written);
    if (length == 0 || save.commit(written, length) != status::ok) {
        response.send_fault(kNotStored);
        return false;
    }
    return true;
}

void scopes(answer_text &out, std::string_view list, std::string_view definition) {
    for_each_scope(list, [&](std::string_view scope) {
        out.raw("<tds:Scopes>")
            .element("tt:ScopeDef", definition)
            .element("tt:ScopeItem", scope)
            .raw("</tds:Scopes>");
    });
}

// SetScopes and AddScopes: the request's scopes over the kept ones (replace) or after them.
void put_scopes(const soap_document &request, soap_response &response, const requester &by,
                std::string_view element, bool replace) {
    if (!scopes_usable(request, element))
        return response.send_fault(kBadScope);
    discovery_config config = read_discovery_config();
    std::string_view fixed = fixed_scopes(config);
    scope_list kept;
    bool saved = save_settings(response, [&](discovery_settings &settings) {
        if (!replace)
            for_each_scope(settings.scopes,
                           [&](std::string_view scope) { kept.add(fixed, scope); });
        for_each_item(request, element, [&](std::string_view scope) { kept.add(fixed, scope); });
        if (kept.over) {
            response.send_fault(kTooManyScopes);
            return false;
        }
        std::memcpy(settings.scopes, kept.text, kept.length + 1);
        return true;
    });
    if (!saved)
        return;
    audit_change(by, replace ? "discovery scopes set to" : "discovery scopes now", kept.text);
    response.body()
        .raw("<tds:")
        .raw(element == "Scopes" ? "SetScopes" : "AddScopes")
        .raw("Response/>");
    response.send_ok();
}

} // namespace

void get_scopes(const soap_document &, soap_response &response, const requester &) {
    discovery_config config = read_discovery_config();
    answer_text &out = response.body();
    out.raw("<tds:GetScopesResponse>");
    scopes(out, fixed_scopes(config), "Fixed");
    scopes(out, configurable_scopes(config), "Configurable");
    out.raw("</tds:GetScopesResponse>");
    response.send_ok();
}

void set_scopes(const soap_document &request, soap_response &response, const requester &by) {
    put_scopes(request, response, by, "Scopes", true);
}

void add_scopes(const soap_document &request, soap_response &response, const requester &by) {
    put_scopes(request, response, by, "ScopeItem", false);
}

void remove_scopes(const soap_document &request, soap_response &response, const requester &by) {
    if (!scopes_usable(request, "ScopeItem"))
        return response.send_fault(kBadScope);
    discovery_config config = read_discovery_config();
    std::string_view fixed = fixed_scopes(config);
    scope_list kept;
    bool saved = save_settings(response, [&](discovery_settings &settings) {
        const soap_fault *refused = nullptr;
        for_each_item(request, "ScopeItem", [&](std::string_view scope) {
            if (refused == nullptr && listed(fixed, scope))
                refused = &kFixedScope;
            else if (refused == nullptr && !listed(settings.scopes, scope))
                refused = &kNoScope;
        });
        if (refused != nullptr) {
            response.send_fault(*refused);
            return false;
        }
        for_each_scope(settings.scopes, [&](std::string_view scope) {
            bool removed = false;
            for_each_item(request, "ScopeItem",
                          [&](std::string_view item) { removed = removed || item == scope; });
            if (!removed)
                kept.add(fixed, scope);
        });
        std::memcpy(settings.scopes, kept.text, kept.length + 1);
        return true;
    });
    if (!saved)
        return;
    audit_change(by, "discovery scopes now", kept.text);
    answer_text &out = response.body();
    out.raw("<tds:RemoveScopesResponse>");
    for_each_item(request, "ScopeItem",
                  [&](std::string_view scope) { out.element("tds:ScopeItem", scope); });
    out.raw("</tds:RemoveScopesResponse>");
    response.send_ok();
}

void get_discovery_mode(const soap_document &, soap_response &response, const requester &) {
    bool discoverable = read_discovery_config().discoverable;
    response.body()
        .raw("<tds:GetDiscoveryModeResponse>")
        .element("tds:DiscoveryMode", discoverable ? "Discoverable" : "NonDiscoverable")
        .raw("</tds:GetDiscoveryModeResponse>");
    response.send_ok();
}

void set_discovery_mode(const soap_document &request, soap_response &response,
                        const requester &by) {
    std::size_t at = request.child(request.operation(), kTds, "DiscoveryMode");
    std::string_view mode = at == kNoElement ? "" : trimmed(request.at(at).text);
    if (mode != "Discoverable" && mode != "NonDiscoverable")
        return response.send_fault(kBadMode);
    bool saved = save_settings(response, [&](discovery_settings &settings) {
        settings.discoverable = mode == "Discoverable" ? 1 : 0;
        return true;
    });
    if (!saved)
        return;
    audit_change(by, "discovery mode", mode == "Discoverable" ? "Discoverable" : "NonDiscoverable");
    response.body().raw("<tds:SetDiscoveryModeResponse/>");
    response.send_ok();
}
