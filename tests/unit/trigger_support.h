// Helpers of the tests that drive the trigger client: a connect() that can be held until the
// daemon has replied, so that a reply is pending when the client first waits, and a call whose
// output goes where a death test compares it.
#pragma once

#include <atomic>

namespace unit {

// connect() is held until this many bytes from the daemon, or its end of stream, have arrived;
// only then is a reply pending when the client first waits, the one moment it looks.
extern std::atomic<bool> hold_connect;
extern std::atomic<int> hold_for_bytes;

struct connect_held_until_reply {
    explicit connect_held_until_reply(int bytes) {
        hold_for_bytes = bytes;
        hold_connect = true;
    }
    ~connect_held_until_reply() { hold_connect = false; }
};

// In the death tests stdout goes to stderr, which is what they compare: sends the payload with
// stdout on stderr and ends the process with status 0 when the client returns.
[[noreturn]] void call_with_stdout_on_stderr(const char *payload);

} // namespace unit
