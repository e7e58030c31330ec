// The responder's configuration (see discovery_config.h).
#include "discovery_config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptor.h"
#include "net_interfaces.h"
#include "onvif_site.h"
#include "settings_lines.h"
#include "text.h"

namespace {

// Ethernet's and Wi-Fi's hardware addresses, the form the mac scope writes.
constexpr std::size_t kMacBytes = 6;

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

// The defaults: what the camera is, Profile S's scope only where it names a stream, and its
// first hardware address, by which a client that already has the camera knows it again.
void default_scopes(discovery_config &config, std::string_view model, std::string_view name) {
    char model_segment[3 * kMaxDeviceText + 1];
    char name_segment[3 * kMaxDeviceText + 1];
    escape_segment(model, model_segment, sizeof model_segment);
    escape_segment(name, name_segment, sizeof name_segment);
    int root = static_cast<int>(kScopeRoot.size());
    const char *at = kScopeRoot.data();
    int length =
        std::snprintf(config.scopes, sizeof config.scopes, "%.*stype/video_encoder", root, at);
    auto add = [&](const char *format, const char *value) {
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof config.scopes)
            return;
        length += std::snprintf(config.scopes + length, sizeof config.scopes - length, format, root,
                                at, value);
    };
    if (!the_device().stream_uri.view().empty())
        add(" %.*sProfile/Streaming%s", "");
    add(" %.*shardware/%s", model_segment);
    add(" %.*sname/%s", name_segment);
    net_interfaces all{};
    const net_interface *first = nullptr;
    if (read_net_interfaces(all) == status::ok)
        first = all.first_with_hardware();
    if (first != nullptr && first->hardware_length == kMacBytes) {
        char mac[3 * kMacBytes];
        const std::uint8_t *b = first->hardware;
        std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3],
                      b[4], b[5]);
        add(" %.*smac/%s", mac);
    }
}

bool same_time(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

settings_stamp stamp_of(const struct stat &file) {
    return {true, file.st_dev, file.st_ino, file.st_size, file.st_mtim};
}

// The settings file's mode and configurable scopes over config's device-file ones.
void apply_settings(discovery_config &config, const discovery_settings &settings) {
    config.discoverable =
        settings.discoverable < 0 ? config.device_discoverable : settings.discoverable == 1;
    config.scopes[config.fixed_bytes] = '\0';
    std::string_view added = settings.scopes;
    if (added.empty() || config.fixed_bytes + 1 + added.size() > kMaxAllScopesBytes)
        return;
    config.scopes[config.fixed_bytes] = ' ';
    std::memcpy(config.scopes + config.fixed_bytes + 1, added.data(), added.size());
    config.scopes[config.fixed_bytes + 1 + added.size()] = '\0';
}

// One KEY=value line of the settings file into settings; an unusable value is left unset.
void take_setting(discovery_settings &settings, std::string_view line) {
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return;
    std::string_view name = slice(line, 0, equals);
    std::string_view value = slice(line, equals + 1);
    if (name == "DISCOVERABLE" && (value == "0" || value == "1"))
        settings.discoverable = value == "1" ? 1 : 0;
    else if (name == "SCOPES" && usable_configurable_scopes(value))
        copy(settings.scopes, sizeof settings.scopes, value);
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

bool settings_stamp::operator==(const settings_stamp &other) const {
    if (!exists || !other.exists)
        return exists == other.exists;
    return device == other.device && inode == other.inode && size == other.size &&
           same_time(changed, other.changed);
}

bool usable_scope(std::string_view scope) {
    if (scope.empty() || scope.size() > kMaxScopeBytes)
        return false;
    for (char c : scope) {
        if (!uri_character(c))
            return false;
    }
    return true;
}

bool usable_configurable_scopes(std::string_view scopes) {
    if (scopes.size() > kMaxConfigurableScopesBytes)
        return false;
    std::size_t count = 0;
    while (!scopes.empty()) {
        std::size_t end = scopes.find(' ');
        if (!usable_scope(slice(scopes, 0, end)) || ++count > kMaxConfigurableScopes)
            return false;
        scopes = end == std::string_view::npos ? std::string_view{} : slice(scopes, end + 1);
    }
    return true;
}

discovery_settings read_discovery_settings(settings_stamp *stamp) {
    discovery_settings settings;
    if (stamp != nullptr)
        *stamp = {};
    descriptor file(open(kDiscoverySettingsFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!file.valid() || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return settings;
    if (stamp != nullptr)
        *stamp = stamp_of(status);
    char text[kMaxDiscoverySettingsBytes + 1];
    ssize_t got = read_up_to(file.get(), text, sizeof text);
    if (got < 0)
        return settings;
    std::size_t length = static_cast<std::size_t>(got);
    return parse_discovery_settings({text, length});
}

discovery_settings parse_discovery_settings(std::string_view text) {
    discovery_settings settings;
    if (text.size() > kMaxDiscoverySettingsBytes)
        return settings;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        take_setting(settings, slice(text, 0, end));
        text = end == std::string_view::npos ? std::string_view{} : slice(text, end + 1);
    }
    return settings;
}

std::size_t settings_text(const discovery_settings &settings, char *out, std::size_t room) {
    int length = std::snprintf(out, room, "DISCOVERABLE=%s\nSCOPES=%s\n",
                               settings.discoverable == 0 ? "0" : "1", settings.scopes);
    if (settings.discoverable < 0)
        length = std::snprintf(out, room, "SCOPES=%s\n", settings.scopes);
    return length < 0 || static_cast<std::size_t>(length) >= room
               ? 0
               : static_cast<std::size_t>(length);
}

std::string_view fixed_scopes(const discovery_config &config) {
    return {config.scopes, config.fixed_bytes};
}

std::string_view configurable_scopes(const discovery_config &config) {
    std::string_view all = config.scopes;
    return all.size() > config.fixed_bytes ? slice(all, config.fixed_bytes + 1)
                                           : std::string_view{};
}

int watch_discovery_settings() {
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0)
        return -1;
    if (inotify_add_watch(watch, kDiscoverySettingsFolder,
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE) <
        0) {
        close(watch);
        return -1;
    }
    return watch;
}

void drain_settings_watch(int watch) {
    alignas(inotify_event) char events[4096];
    while (read(watch, events, sizeof events) > 0) {
    }
}

bool follow_discovery_settings(discovery_config &config) {
    struct stat status {};
    settings_stamp now;
    if (lstat(kDiscoverySettingsFile, &status) == 0 && S_ISREG(status.st_mode))
        now = stamp_of(status);
    if (now == config.settings)
        return false;
    apply_settings(config, read_discovery_settings(&config.settings));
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
        copy(config.scopes, kMaxScopesBytes + 1, value);
    else
        default_scopes(config, device.model.view(), name);
    config.scopes[kMaxScopesBytes] = '\0';
    config.fixed_bytes = std::strlen(config.scopes);
    config.device_discoverable = config.discoverable;
    apply_settings(config, read_discovery_settings(&config.settings));
    return config;
}
