// What the discovery responder says about the camera, from the device file (kDeviceFile, the one
// onvif.cgi reads) and the program's options, the options winning:
//   DISCOVERABLE=0    stay silent: no Hello, no Bye, no answers (any other value: discoverable)
//   NAME              the device's name in its name scope (default: its MODEL)
//   SCOPES            the scopes, blank-separated, in place of the defaults (type/video_encoder,
//                     Profile/Streaming, hardware/MODEL and name/NAME under onvif://www.onvif.org/)
//   DEVICE_PORT       the port of the device service's address (default 80, no port written)
//   DEVICE_PATH       its path (default /onvif/device_service)
//   ENDPOINT_UUID     the endpoint's UUID (default: one derived from the first hardware address)
//   DISCOVERY_USER    the user it runs as when started as root
// A value the responder cannot use (too long, a port out of range, a path that is no absolute
// path of URI characters, a UUID not in its 8-4-4-4-12 hex form) keeps the default.
#pragma once

#include <cstddef>
#include <string_view>

inline constexpr std::size_t kMaxScopesBytes = 640;
inline constexpr std::size_t kMaxServicePathBytes = 64;
inline constexpr std::size_t kMaxDiscoveryUserBytes = 32;
inline constexpr std::size_t kUuidBytes = 36; // 8-4-4-4-12 hex digits
inline constexpr unsigned kDefaultDevicePort = 80;
inline constexpr char kDefaultDevicePath[] = "/onvif/device_service";

struct discovery_config {
    bool discoverable = true;
    unsigned port = kDefaultDevicePort;
    char path[kMaxServicePathBytes + 1] = {};
    char scopes[kMaxScopesBytes + 1] = {};      // URIs, blank-separated
    char uuid[kUuidBytes + 1] = {};             // empty: derive one
    char user[kMaxDiscoveryUserBytes + 1] = {}; // empty: none named
};

// The device file's values over the defaults.
discovery_config read_discovery_config();

// The setters the options share with the device file; false (the value kept) when unusable.
bool set_port(discovery_config &config, std::string_view value);
bool set_path(discovery_config &config, std::string_view value);
bool set_uuid(discovery_config &config, std::string_view value);
bool set_user(discovery_config &config, std::string_view value);

// The text written %-escaped as a URI's path segment: unreserved characters kept.
std::size_t escape_segment(std::string_view text, char *out, std::size_t room);
