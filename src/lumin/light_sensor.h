// The light-sensor switch (light_sensor.cpp): lumin.enable in the trigger settings file, and one
// message on the luminance queue that tells the queue's reader to take the change up.
#pragma once

#include <sys/types.h>

extern const char kTriggerSettings[]; // the trigger settings file, which holds lumin.enable

// The luminance queue and the type of its messages, as the queue's reader knows them.
inline constexpr key_t kLuminanceQueueKey = 9281616;
inline constexpr long kLuminanceMessageType = 9281629;

// Announces a light-sensor change by one message on the luminance queue; 0 always.
int set_luminance();
// "auto" enables the light sensor, "ae" disables it, anything else does nothing; 0 always.
int config_light_sensor(const char *mode);
