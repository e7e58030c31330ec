// The device description and the service address (see onvif_site.h).
#include "onvif_site.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cgi_input.h"
#include "settings_file.h"
#include "text.h"

namespace {

constexpr long kMaxVideoSide = 16384;
constexpr long kMaxFramerate = 1000;

template <std::size_t size> void set_text(char (&field)[size], std::string_view value) {
    std::size_t length = value.size() < size - 1 ? value.size() : size - 1;
    std::memcpy(field, value.data(), length);
    field[length] = '\0';
}

void set_text(device_text &field, std::string_view value) {
    set_text(field.text, value);
}

// A positive decimal up to high, else the value kept.
void set_number(long &field, std::string_view value, long high) {
    long number = 0;
    if (value.empty() || value.size() > 5)
        return;
    for (char c : value) {
        if (c < '0' || c > '9')
            return;
        number = number * 10 + (c - '0');
    }
    if (number > 0 && number <= high)
        field = number;
}

// One of the encodings, kept in the list's own text; else the value kept.
void set_word(std::string_view &field, std::string_view value) {
    for (std::string_view word : kVideoEncodings) {
        if (word == value)
            field = word;
    }
}

void take_line(device_facts &facts, std::string_view line) {
    std::size_t equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string_view::npos)
        return;
    std::string_view name = slice(line, 0, equals);
    std::string_view value = slice(line, equals + 1);
    if (!value.empty() && value.back() == '\r')
        value.remove_suffix(1);
    if (value.empty() || value.size() > kMaxDeviceLine)
        return;
    if (name == "STREAM_URI")
        return set_text(facts.stream_uri.text, value);
    for (std::size_t i = 0; i < kStepListCount; ++i) {
        if (name == kStepLists[i].key)
            return set_text(facts.steps[i].text, value);
    }
    if (value.size() > kMaxDeviceText)
        return;
    struct text_key {
        std::string_view name;
        device_text device_facts::*field;
    };
    static constexpr text_key kTextKeys[] = {
        {"MANUFACTURER", &device_facts::manufacturer},
        {"MODEL", &device_facts::model},
        {"FIRMWARE_VERSION", &device_facts::firmware_version},
        {"SERIAL_NUMBER", &device_facts::serial_number},
        {"HARDWARE_ID", &device_facts::hardware_id},
        {"SNAPSHOT_URI", &device_facts::snapshot_uri},
    };
    for (const text_key &key : kTextKeys) {
        if (name == key.name)
            return set_text(facts.*key.field, value);
    }
    if (name == "VIDEO_WIDTH")
        set_number(facts.video_width, value, kMaxVideoSide);
    else if (name == "VIDEO_HEIGHT")
        set_number(facts.video_height, value, kMaxVideoSide);
    else if (name == "VIDEO_FRAMERATE")
        set_number(facts.video_framerate, value, kMaxFramerate);
    else if (name == "VIDEO_ENCODING")
        set_word(facts.video_encoding, value);
    else if (name == "SERVICES")
        facts.imaging_only = value == "imaging";
    else if (name == "PLAIN_HTTP")
        facts.plain_read_only = value == "read-only";
    else if (name == "IMAGE_DAEMON")
        facts.slow_daemon = value == "slow";
}

device_facts read_device_file() {
    // Neutral: nothing that names a maker or claims a model.
    device_facts facts{};
    set_text(facts.manufacturer, "Camera");
    set_text(facts.model, "Camera");
    set_text(facts.firmware_version, "unknown");
    set_text(facts.hardware_id, "unknown");
    facts.video_width = 1920;
    facts.video_height = 1080;
    facts.video_framerate = 25;
    facts.video_encoding = kVideoEncodings[2];
    file_text file;
    if (read_settings_file(kDeviceFile, &file) != status::ok)
        return facts;
    if (file.size <= kMaxDeviceFileBytes) {
        std::string_view rest{file.data, file.size};
        while (!rest.empty()) {
            std::size_t end = rest.find('\n');
            take_line(facts, slice(rest, 0, end));
            rest = end == std::string_view::npos ? std::string_view{} : slice(rest, end + 1);
        }
        std::free(file.data);
    }
    return facts;
}

// Letters, digits and the marks of a host name, an IPv4 or bracketed IPv6 address and a port.
bool usable_host(std::string_view host) {
    if (host.empty() || host.size() > kMaxHostBytes)
        return false;
    for (char c : host) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter && c != '.' && c != '-' && c != ':' && c != '[' && c != ']')
            return false;
    }
    return true;
}

// One request a process: read on first use, at namespace scope so that no guarded local static
// needs the C++ runtime.
device_facts device;
bool device_read = false;

} // namespace

const device_facts &the_device() {
    if (!device_read) {
        device = read_device_file();
        device_read = true;
    }
    return device;
}

namespace {

// The scheme and host of the service address.
void write_origin(answer_text &out) {
    out.raw(request_over_https() ? "https://" : "http://");
    std::string_view host = cgi_variable("HTTP_HOST", "");
    if (usable_host(host)) {
        out.escaped(host);
    } else {
        std::string_view name = cgi_variable("SERVER_NAME", "");
        std::string_view port = cgi_variable("SERVER_PORT", "");
        out.escaped(usable_host(name) ? name : std::string_view{"localhost"});
        if (!port.empty() && usable_host(port))
            out.raw(":").escaped(port);
    }
}

// The path of the service address.
std::string_view service_path() {
    std::string_view path = cgi_variable("REQUEST_URI", "");
    if (path.empty())
        path = cgi_variable("SCRIPT_NAME", "");
    path = slice(path, 0, path.find('?'));
    if (path.empty() || path[0] != '/')
        path = "/";
    return path;
}

} // namespace

bool request_over_https() {
    std::string_view https = cgi_variable("HTTPS", "");
    return https == "on" || https == "1";
}

void write_service_address(answer_text &out) {
    write_origin(out);
    out.escaped(service_path());
}

void write_program_address(answer_text &out, std::string_view onvif_path, std::string_view query) {
    write_origin(out);
    std::string_view path = service_path();
    if (slice(path, 0, kOnvifPaths.size()) == kOnvifPaths)
        out.raw(onvif_path);
    else
        out.escaped(path).raw("?").raw(query);
}

void write_snapshot_address(answer_text &out) {
    std::string_view address = the_device().snapshot_uri.view();
    if (address.empty() || address[0] != '/') {
        out.escaped(address);
        return;
    }
    write_origin(out);
    std::string_view path = service_path();
    if (slice(path, 0, kOnvifPaths.size()) == kOnvifPaths)
        out.raw(kSnapshotPath);
    else
        out.escaped(path).raw("?").raw(kSnapshotQuery);
}
