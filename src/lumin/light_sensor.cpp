// The light-sensor switch: lumin.enable in the trigger settings file, and one message on the
// luminance queue that tells the queue's reader to take the change up. Nothing in the request
// path calls it: no operation of the camera does, and only the unit tests drive it.
#include "light_sensor.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "msg_util.h"
#include "settings_lines.h"

const char kTriggerSettings[] = "/sysconf/conf.trig";

namespace {

constexpr std::int32_t kLuminanceWord = 8;

// The queue's reader takes 16 data bytes: the word, then 12 zero bytes. The type field in front
// is a long, so the record is 20 bytes on the camera and 24 on a 64-bit host.
struct luminance_message {
    long type;
    std::int32_t word;
    unsigned char rest[12];
};
static_assert(sizeof(luminance_message) - offsetof(luminance_message, word) == 16);
static_assert(offsetof(luminance_message, word) == sizeof(long));

} // namespace

int set_luminance() {
    int queue = Msg_Init(kLuminanceQueueKey);
    luminance_message message{};
    message.type = kLuminanceMessageType;
    message.word = kLuminanceWord;
    Msg_Send(queue, &message, sizeof message);
    return 0;
}

int config_light_sensor(const char *mode) {
    const char *enable = nullptr;
    if (std::strcmp(mode, "auto") == 0)
        enable = "1";
    else if (std::strcmp(mode, "ae") == 0)
        enable = "0";
    if (enable == nullptr)
        return 0;
    // The message goes out even when the file could not be updated.
    sysconf_fset(kTriggerSettings, "lumin.enable", enable);
    set_luminance();
    return 0;
}
