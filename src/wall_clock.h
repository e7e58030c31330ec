// The time of day in whole seconds, for what a request stamps or checks (a login's Created time,
// a change's record, an audit line, a subscription's end).
#pragma once

#include <ctime>

// Seconds since the epoch, as time() gives them, read through clock_gettime, which a request's
// waits call anyway: each C library function a run calls costs the dynamic loader a symbol lookup
// at its first call (600 to 2,000 instructions).
inline std::time_t seconds_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}
