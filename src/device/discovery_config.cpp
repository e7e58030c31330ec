// The responder's configuration (see discovery_config.h).
#include "discovery_config.h"

#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "onvif_site.h"
#include "settings_lines.h"

namespace {

constexpr char kScopeRoot[] = "onvif://www.onvif.org/";

void copy(char *field, std::size_t room, std::string_view value) {
    std::size_t length = value.size() < room - 1 ? value.size() : room - 1;
    std::memcpy(field, value.data(), length);
    field[length] = '\0';
}

bool hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool unreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// The characters a URI may hold unescaped, and %.
bool uri_character(char c) {
    return unreserved(c) || std::strchr("%:/?#[]@!$&'()*+,;=", c) != nullptr;
}

// The device file's value of name ("" when absent), cut to room - 1 bytes.
void device_value(const char *name, char *value, std::size_t room) {
    value[0] = '\0';
    sysconf_fget(kDeviceFile, name, value, room);
}

void default_scopes(discovery_config &config, std::string_view model, std::string_view name) {
    char model_segment[3 * kMaxDeviceText + 1];
    char name_segment[3 * kMaxDeviceText + 1];
    escape_segment(model, model_segment, sizeof model_segment);
    escape_segment(name, name_segment, sizeof name_segment);
    std::snprintf(config.scopes, sizeof config.scopes,
                  "%stype/video_encoder %sProfile/Streaming %shardware/%s %sname/%s", kScopeRoot,
                  kScopeRoot, kScopeRoot, model_segment, kScopeRoot, name_segment);
}

} // namespace

std::size_t escape_segment(std::string_view text, char *out, std::size_t room) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::size_t at = 0;
    for (char c : text) {
        std::size_t need = unreserved(c) ? 1 : 3;
        if (at + need >= room)
            break;
        if (need == 1) {
            out[at++] = c;
            continue;
        }
        auto byte = static_cast<unsigned char>(c);
        out[at++] = '%';
        out[at++] = kDigits[byte >> 4];
        out[at++] = kDigits[byte & 0xf];
    }
    if (room > 0)
        out[at] = '\0';
    return at;
}

bool set_port(discovery_config &config, std::string_view value) {
    unsigned port = 0;
    if (value.empty() || value.size() > 5)
        return false;
    for (char c : value) {
        if (c < '0' || c > '9')
            return false;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535)
        return false;
    config.port = port;
    return true;
}

bool set_path(discovery_config &config, std::string_view value) {
    if (value.empty() || value.size() > kMaxServicePathBytes || value[0] != '/')
        return false;
    for (char c : value) {
        if (!uri_character(c) || c == '?' || c == '#')
            return false;
    }
    copy(config.path, sizeof config.path, value);
    return true;
}

bool set_uuid(discovery_config &config, std::string_view value) {
    if (value.size() != kUuidBytes)
        return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? value[i] != '-' : !hex(value[i]))
            return false;
    }
    copy(config.uuid, sizeof config.uuid, value);
    return true;
}

bool set_user(discovery_config &config, std::string_view value) {
    if (value.empty() || value.size() > kMaxDiscoveryUserBytes)
        return false;
    copy(config.user, sizeof config.user, value);
    return true;
}

discovery_config read_discovery_config() {
    discovery_config config;
    copy(config.path, sizeof config.path, kDefaultDevicePath);
    const device_facts &device = the_device();
    // No file: the defaults, without the line reader's complaint for each key.
    bool readable = access(kDeviceFile, R_OK) == 0;
    char value[kMaxScopesBytes + 2];
    char name[kMaxDeviceText + 1];
    copy(name, sizeof name, device.model.view());
    if (readable) {
        device_value("DISCOVERABLE=", value, sizeof value);
        config.discoverable = std::strcmp(value, "0") != 0;
        device_value("NAME=", value, sizeof value);
        if (value[0] != '\0' && std::strlen(value) <= kMaxDeviceText)
            copy(name, sizeof name, value);
        device_value("DEVICE_PORT=", value, sizeof value);
        set_port(config, value);
        device_value("DEVICE_PATH=", value, sizeof value);
        set_path(config, value);
        device_value("ENDPOINT_UUID=", value, sizeof value);
        set_uuid(config, value);
        device_value("DISCOVERY_USER=", value, sizeof value);
        set_user(config, value);
        device_value("SCOPES=", value, sizeof value);
    } else {
        value[0] = '\0';
    }
    std::size_t length = std::strlen(value);
    bool usable = length > 0 && length <= kMaxScopesBytes;
    for (std::size_t i = 0; usable && i < length; ++i)
        usable = uri_character(value[i]) || value[i] == ' ';
    if (usable)
        copy(config.scopes, sizeof config.scopes, value);
    else
        default_scopes(config, device.model.view(), name);
    return config;
}
