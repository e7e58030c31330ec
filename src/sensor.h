// The module `sensor`: the request driver of sensor.cgi and what it owns. One process serves one
// request.
//
//   sensor.cpp          the driver: the header block, the parameter table, the choice of mode
//                       (report, busy, reset, reload, update by save or preview), the waits for
//                       the image daemon and the exit status
//   settings_table.h    the 25 registered settings, from which key, key_value and the update
//                       mode's checks are made
//   settings_lines.h    the line-oriented access to settings files and the sensor type
//   light_sensor.h      the light-sensor switch over the luminance queue (msg_util.h); nothing
//                       in the request path calls it
#pragma once

#include <sys/types.h>

struct parameter_row;
struct number_texts;

extern const char def_conf[]; // the factory defaults file
extern const char kBusyMarker[];
extern const char kLiveImageState[];

// The fixed waits, which the image daemon needs to take a change up. A save sends its first
// message kBeforeSaveMessage after the rewrite and its second kBeforeReloadMessage later; a
// type-2 sensor then waits kSettleSeconds for a requested WDR level, and kReloadSettleSeconds
// after a reload.
inline constexpr useconds_t kBeforeSaveMessage = 200000;
inline constexpr unsigned kBeforeReloadMessage = 1;
inline constexpr unsigned kSettleSeconds = 3;
inline constexpr unsigned kReloadSettleSeconds = 3;
// The sensor type whose WDR level takes time to settle.
inline constexpr int kWdrSensorType = 2;

// The control parameters of a request (no setting bears their names), the one value that sets
// them, and the keys of the two answers that are not a report: the page sends and reads these.
inline constexpr char kResetParameter[] = "reset";
inline constexpr char kReloadParameter[] = "reload";
inline constexpr char kPreviewParameter[] = "preview";
inline constexpr char kModeSet[] = "1";
inline constexpr char kBusyAnswerKey[] = "busy";
inline constexpr char kReloadAnswerKey[] = "reload";

// Serves one CGI request; the result is the exit status (0, or -1 after a failure line).
int run_cgi_request();
// true when the busy marker is there and a trusted user made it: anyone may create files in /tmp.
bool camera_busy();
// The update mode after the merge, which onvif.cgi shares: the checks, the numbers in normal form
// (kept in *numbers, which the table points into while it is used), the translation to file
// values and the save (rewrite, audit line, the daemon's two messages) or the preview string.
// 0 when done, with *requested_wdr set as the settle wait needs it; -1 after the refusal or
// failure line.
int apply_update(parameter_row *table, bool previewed, number_texts *numbers, int *requested_wdr);
// The settle wait that ends every update once its answer is out.
void settle_after_update(int requested_wdr);
