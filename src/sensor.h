// The request driver of sensor.cgi and what it owns: the tables of the 25 registered settings,
// their translations and checks, the line-oriented access to settings files, and the light-sensor
// switch. One process serves one request.
#pragma once

#include <cstddef>

#include <sys/types.h>

#include "cgi_api.h"

inline constexpr int kRegisteredSettings = 25;
// One line piece of the line-oriented access: at most 255 characters and the terminator.
inline constexpr std::size_t kLineSize = 256;
// Buffers for single values read line by line (the sensor type, the live WDR level).
inline constexpr std::size_t kSettingBufferSize = 64;

extern const char sys_conf[]; // the image settings file
extern const char def_conf[]; // the factory defaults file
extern const char kBusyMarker[];
extern const char kLiveImageState[];
extern const char kTriggerSettings[];

// The registered settings in report order, ended by a NULL pair.
extern const key_pair key[kRegisteredSettings + 1];
// Web words and file values of the ten enumerated settings, ended by a NULL name.
extern const key_value_entry key_value[];

// A check the update mode registers. Word lists without data of their own take the setting's web
// words from key_value, so a word is written once.
struct setting_check {
    const char *name;
    int kind;
    const void *data;
};
// In registration order, ended by a NULL name.
extern const setting_check update_checks[];
// The words a word-list check of this setting accepts, or NULL.
const char *const *accepted_words(const setting_check &check);

// 1 once the reset or reload mode has told the image daemon.
extern int giSensorCgi;

// Serves one CGI request; the result is the exit status (0, or -1 after a failure line).
int run_cgi_request();

// Reads one setting line by line into dest (cut to dest_size - 1 characters). 0 when the file was
// read, found or not (dest is only written when found); -1 on a NULL argument or a file that
// cannot be read whole.
int sysconf_fget(const char *path, const char *name, char *dest, std::size_t dest_size);
// Replaces the value of every line that begins with name, every other byte kept, as a save of
// settings_file.h does it. 0 when replaced, -1 on failure (a message on standard error).
int sysconf_fset(const char *path, const char *name, const char *value);
// SNR_TYPE of the image settings file; 0 and *type set, or -1 and *type left alone.
int GetSnrType(int *type);

// The luminance queue and the type of its messages, as the queue's reader knows them.
inline constexpr key_t kLuminanceQueueKey = 9281616;
inline constexpr long kLuminanceMessageType = 9281629;

// Announces a light-sensor change by one message on the luminance queue; 0 always.
int set_luminance();
// "auto" enables the light sensor, "ae" disables it, anything else does nothing; 0 always.
int config_light_sensor(const char *mode);
