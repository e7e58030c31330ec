// What onvif.cgi tells a client about the camera beyond its image settings: the integrator's
// description of the device in kDeviceFile, and the address a service answers at, made from the
// request itself.
//
// kDeviceFile holds KEY=value lines like the settings files (a '#' line is a comment; a key
// missing, empty or longer than kMaxDeviceText keeps its default):
//   MANUFACTURER, MODEL, FIRMWARE_VERSION, SERIAL_NUMBER, HARDWARE_ID   GetDeviceInformation
//   VIDEO_WIDTH, VIDEO_HEIGHT, VIDEO_FRAMERATE                         the one video source
//   VIDEO_ENCODING   JPEG, MPEG4 or H264: the encoder its profile describes
//   SNAPSHOT_URI     the camera's still picture: an absolute http(s) address, which GetSnapshotUri
//                    gives as it is, or the path of this server's snapshot program
//                    ("/cgi-bin/snapshot.cgi", the page's), which onvif.cgi runs itself to
//                    answer at its own snapshot address under the ONVIF login; GetSnapshotUri is
//                    offered only with one
//   STREAM_URI       the camera's stream (rtsp://...), which GetStreamUri gives; without it the
//                    operation is not offered
//   (NAME, SCOPES and the other keys of the discovery responder: discovery_config.h)
//   SERVICES=imaging   answer the Imaging service alone (the camera's own ONVIF server keeps
//                      Device and Media and routes Imaging here); anything else: all three
//   PLAIN_HTTP=read-only   a change is taken only over HTTPS, or over plain HTTP with an HTTP
//                      Digest login of qop auth-int (whose digest covers the body); anything
//                      else: plain HTTP takes changes as HTTPS does
//   EXPOSURE_STEPS and the other keys of kStepLists   what each step of a stepped setting means
//                      on this sensor, comma-separated from step 0 ("1/30,1/60,..."), for the
//                      settings page (tools/camera-facts); up to kMaxDeviceLine bytes
//   IMAGE_DAEMON=slow  the image daemon takes long to apply a setting: the settings page does
//                      not preview while a control moves unless asked
// Without the file every field is its neutral default.
#pragma once

#include <cstddef>
#include <string_view>

#include "soap_answer.h"
#include "text.h"

inline constexpr char kDeviceFile[] = "/defconf/onvif.conf";
inline constexpr std::size_t kMaxDeviceFileBytes = 4096;
inline constexpr std::size_t kMaxDeviceText = 64;
// STREAM_URI may be longer.
inline constexpr std::size_t kMaxDeviceLine = 255;
// A Host header longer than this, or of other characters than a host name, an address and a
// port have, is not used in an address.
inline constexpr std::size_t kMaxHostBytes = 255;

using device_text = bounded_text<kMaxDeviceText>;
using device_line = bounded_text<kMaxDeviceLine>;

// The device file's step lists: its key, the list's name in camera.json and the unit its values
// are in ("" where each value says its own, as "f/2.8" does).
struct step_list {
    std::string_view key;
    std::string_view name;
    std::string_view unit;
};
inline constexpr step_list kStepLists[] = {
    {"EXPOSURE_STEPS", "exposure", "second"},
    {"MAX_EXPOSURE_STEPS", "max_exposure", "second"},
    {"GAIN_STEPS", "gain", "decibel"},
    {"IRIS_STEPS", "iris", ""},
    {"DN_FPS_STEPS", "dn_fps", "frames_per_second"},
};
inline constexpr std::size_t kStepListCount = sizeof kStepLists / sizeof kStepLists[0];

struct device_facts {
    device_text manufacturer;
    device_text model;
    device_text firmware_version;
    device_text serial_number;
    device_text hardware_id;
    device_text snapshot_uri; // empty when the device file names none
    device_line stream_uri;
    long video_width;
    long video_height;
    long video_framerate;
    std::string_view video_encoding; // one of kVideoEncodings
    bool imaging_only;
    bool plain_read_only;
    device_line steps[kStepListCount]; // by kStepLists; empty where the file gives none
    bool slow_daemon;
};

inline constexpr std::string_view kVideoEncodings[] = {"JPEG", "MPEG4", "H264"};

// kDeviceFile read once per process; its defaults where it cannot be read. serial_number is
// empty where the file names none.
const device_facts &the_device();

// The address of the service the request reached: scheme (https when the server says HTTPS=on),
// the request's Host (else SERVER_NAME and SERVER_PORT), and its path without the query. Every
// service of the program answers at that one address.
// Where onvif.cgi answers with the picture of a snapshot path: kSnapshotPath beside the services
// where the request came by the /onvif/ paths, else the program's own address with the query
// kSnapshotQuery (a server that runs programs only below cgi-bin).
inline constexpr std::string_view kOnvifPaths = "/onvif/";
inline constexpr std::string_view kSnapshotPath = "/onvif/snapshot";
inline constexpr std::string_view kSnapshotQuery = "snapshot";

// Whether the request came over HTTPS (the server says HTTPS=on).
bool request_over_https();
// The service address (see above), escaped for XML.
void write_service_address(answer_text &out);
// The address of something the program serves beside its services: onvif_path where the request
// came by the /onvif/ paths, else the program's own address with ?query; both written as they are
// (the caller's own words, of URL-safe characters).
void write_program_address(answer_text &out, std::string_view onvif_path, std::string_view query);
// The snapshot address GetSnapshotUri gives, escaped for XML: an absolute one of the device file
// as it is, a path as onvif.cgi's own snapshot address, on the scheme and host of the request.
void write_snapshot_address(answer_text &out);
