// The module `sensor`: the request driver of sensor.cgi and what it owns. One process serves one
// request.
//
//   sensor.cpp          the driver: the header block, the parameter table, the choice of mode
//                       (report, busy, reset, reload, update by save or preview), the waits for
//                       the image daemon and the exit status
//   update.h            the update step that onvif.cgi shares, the settle wait and the stored
//                       report, which return what happened for this driver to say
//   settings_table.h    the 25 registered settings, from which key, key_value and the update
//                       mode's checks are made
//   settings_lines.h    the line-oriented access to settings files and the sensor type
//   light_sensor.h      the light-sensor switch over the luminance queue (msg_util.h); nothing
//                       in the request path calls it
#pragma once

#include "update.h"

// The control parameters of a request (no setting bears their names), the one value that sets
// them, and the keys of the two answers that are not a report: the page sends and reads these.
inline constexpr char kResetParameter[] = "reset";
inline constexpr char kReloadParameter[] = "reload";
inline constexpr char kPreviewParameter[] = "preview";
inline constexpr char kModeSet[] = "1";
inline constexpr char kBusyAnswerKey[] = "busy";
inline constexpr char kReloadAnswerKey[] = "reload";

// The name the audit lines of this program carry.
inline constexpr char kSensorProgram[] = "sensor.cgi";

// Serves one CGI request; the result is the exit status (0; -1 after a failure line; 1 when the
// image daemon could not be told, after the line that says why).
int run_cgi_request();
