// What the discovery responder says about the camera, from the device file (kDeviceFile, the one
// onvif.cgi reads) and the program's options, the options winning:
//   DISCOVERABLE=0    stay silent: no Hello, no Bye, no answers (any other value: discoverable)
//   NAME              the device's name in its name scope (default: its MODEL)
//   SCOPES            the fixed scopes, blank-separated, in place of the defaults: type/
//                     video_encoder, Profile/Streaming where the device file names a STREAM_URI,
//                     hardware/MODEL, name/NAME and mac/ the first hardware address, under
//                     onvif://www.onvif.org/
//   DEVICE_PORT       the port of the device service's address (default 80, no port written)
//   DEVICE_PATH       its path (default /onvif/device_service)
//   ENDPOINT_UUID     the endpoint's UUID (default: one derived from the first hardware address)
//   DISCOVERY_USER    the user it runs as when started as root
// A value the responder cannot use (too long, a port out of range, a path that is no absolute
// path of URI characters, a UUID not in its 8-4-4-4-12 hex form) keeps the default.
//
// Over these, what a client sets through onvif.cgi (SetDiscoveryMode, SetScopes, AddScopes,
// RemoveScopes), kept in kDiscoverySettingsFile, the program's own, written whole by it:
//   DISCOVERABLE=1 or 0   the mode, in place of the device file's
//   SCOPES                the configurable scopes, after the fixed ones: at most
//                         kMaxConfigurableScopes of at most kMaxScopeBytes each, and
//                         kMaxConfigurableScopesBytes in all
// A file over kMaxDiscoverySettingsBytes, or a value out of these bounds, is not used. The
// responder follows the file while it runs (follow_discovery_settings).
#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

#include <sys/types.h>

inline constexpr std::size_t kMaxScopesBytes = 640;
inline constexpr std::size_t kMaxServicePathBytes = 64;
inline constexpr std::size_t kMaxDiscoveryUserBytes = 32;
inline constexpr std::size_t kUuidBytes = 36; // 8-4-4-4-12 hex digits
inline constexpr unsigned kDefaultDevicePort = 80;
inline constexpr char kDefaultDevicePath[] = "/onvif/device_service";

inline constexpr char kDiscoverySettingsFolder[] = "/sysconf";
inline constexpr char kDiscoverySettingsFile[] = "/sysconf/onvif-discovery.conf";
inline constexpr std::size_t kMaxDiscoverySettingsBytes = 1024;
inline constexpr std::size_t kMaxConfigurableScopes = 16;
inline constexpr std::size_t kMaxScopeBytes = 128;
inline constexpr std::size_t kMaxConfigurableScopesBytes = 512;
inline constexpr std::size_t kMaxAllScopesBytes = kMaxScopesBytes + 1 + kMaxConfigurableScopesBytes;
inline constexpr std::string_view kScopeRoot = "onvif://www.onvif.org/";

// Which state of kDiscoverySettingsFile was read: a replaced file is another inode.
struct settings_stamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec changed{};
    bool operator==(const settings_stamp &) const;
};

struct discovery_settings {
    int discoverable = -1;                             // -1: not set, the device file's
    char scopes[kMaxConfigurableScopesBytes + 1] = {}; // blank-separated
};

struct discovery_config {
    bool discoverable = true;
    bool device_discoverable = true; // the device file's, under the settings file's
    unsigned port = kDefaultDevicePort;
    char path[kMaxServicePathBytes + 1] = {};
    // URIs, blank-separated: the fixed ones, then the configurable ones of the settings file.
    char scopes[kMaxAllScopesBytes + 1] = {};
    std::size_t fixed_bytes = 0;                // the fixed ones' length in scopes
    char uuid[kUuidBytes + 1] = {};             // empty: derive one
    char user[kMaxDiscoveryUserBytes + 1] = {}; // empty: none named
    settings_stamp settings;                    // the settings file as read
};

// The device file's values over the defaults, and the settings file's over them.
discovery_config read_discovery_config();
// The fixed scopes and the configurable ones of config.
std::string_view fixed_scopes(const discovery_config &config);
std::string_view configurable_scopes(const discovery_config &config);
// When the settings file is another than the one config was made with (written since, made or
// removed), its mode and scopes replace config's; true then.
bool follow_discovery_settings(discovery_config &config);

// A descriptor (inotify, non-blocking) that turns readable when a file of the settings file's
// folder is written, replaced or removed, so that a follower need not look at the file on a
// timer; -1 when the system cannot watch it. drain_settings_watch empties it.
int watch_discovery_settings();
void drain_settings_watch(int watch);

// The settings file's settings, with its stamp; none set when it is missing or unusable.
discovery_settings read_discovery_settings(settings_stamp *stamp = nullptr);
// The settings of a settings file's text; none set when it is over kMaxDiscoverySettingsBytes.
discovery_settings parse_discovery_settings(std::string_view text);
// Whether a scope is one the settings file takes: 1 to kMaxScopeBytes URI characters.
bool usable_scope(std::string_view scope);
// Whether a blank-separated list is one the settings file takes (see above).
bool usable_configurable_scopes(std::string_view scopes);
// The settings as the file holds them, into out; its length, 0 when they do not fit in room.
std::size_t settings_text(const discovery_settings &settings, char *out, std::size_t room);

// The setters the options share with the device file; false (the value kept) when unusable.
bool set_port(discovery_config &config, std::string_view value);
bool set_path(discovery_config &config, std::string_view value);
bool set_uuid(discovery_config &config, std::string_view value);
bool set_user(discovery_config &config, std::string_view value);

// The text written %-escaped as a URI's path segment: unreserved characters kept.
std::size_t escape_segment(std::string_view text, char *out, std::size_t room);
