// The module `sensor`: the request driver of sensor.cgi and what it owns. One process serves one
// request.
//
//   sensor.cpp          the driver: the header block, the parameter table, the choice of mode
//                       (report, busy, reset, reload, update by save or preview), the waits for
//                       the image daemon and the exit status
//   settings_table.h    the 25 registered settings, from which key, key_value and the update
//                       mode's checks are made
//   settings_lines.cpp  the line-oriented access to settings files and the sensor type
//   light_sensor.cpp    the light-sensor switch over the luminance queue (msg_util.h); nothing
//                       in the request path calls it
#pragma once

#include <cstddef>

#include <sys/types.h>

#include "cgi_api.h"
#include "settings_table.h"

// One line piece of the line-oriented access: at most 255 characters and the terminator.
inline constexpr std::size_t kLineSize = 256;
// Buffers for single values read line by line (the sensor type, the live WDR level).
inline constexpr std::size_t kSettingBufferSize = 64;

extern const char sys_conf[]; // the image settings file
extern const char def_conf[]; // the factory defaults file
extern const char kBusyMarker[];
extern const char kLiveImageState[];
extern const char kTriggerSettings[];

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

// 1 once the reset or reload mode has told the image daemon.
extern int giSensorCgi;

// Serves one CGI request; the result is the exit status (0, or -1 after a failure line).
int run_cgi_request();
// Registers the update mode's check of every registered setting, as its row in kSettings says.
void add_update_checks(cgi_bean *table);

// --- line-oriented settings access (settings_lines.cpp) ---

// Reads one setting line by line into dest (cut to dest_size - 1 characters). 0 when the file was
// read, found or not (dest is only written when found); -1 on a NULL argument or a file that
// cannot be read whole.
int sysconf_fget(const char *path, const char *name, char *dest, std::size_t dest_size);
// Replaces the value of every line that begins with name, every other byte kept, as a save of
// settings_file.h does it. 0 when replaced, -1 on failure (a message on standard error).
int sysconf_fset(const char *path, const char *name, const char *value);
// SNR_TYPE of the image settings file; 0 and *type set, or -1 and *type left alone.
int GetSnrType(int *type);

// --- light-sensor switch (light_sensor.cpp) ---

// The luminance queue and the type of its messages, as the queue's reader knows them.
inline constexpr key_t kLuminanceQueueKey = 9281616;
inline constexpr long kLuminanceMessageType = 9281629;

// Announces a light-sensor change by one message on the luminance queue; 0 always.
int set_luminance();
// "auto" enables the light sensor, "ae" disables it, anything else does nothing; 0 always.
int config_light_sensor(const char *mode);
