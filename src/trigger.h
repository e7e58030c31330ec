// The trigger socket client, the module `trigger`: tells the image daemon of a change by one
// line, "TYPE=IMAGE,<payload>\n", on a connection of its own to the UNIX stream socket
// /tmp/trigger. Nothing is awaited back. A daemon that cannot be reached ends the process with
// status 1, after the line that says why; call_imgset is the one place that does so.
//
// /tmp is open to every user, so the listener must be a trusted user's (trusted_users.h, asked of
// the kernel by SO_PEERCRED): another user's is not told the change and counts as unreachable,
// as does a daemon that takes longer than kTriggerTimeoutSeconds to accept the connection (a
// listener that never accepts) or, once more, to take the message.
#pragma once

#include <cstddef>

// Payload room: at most 999 characters and the terminator; longer payloads are cut.
inline constexpr std::size_t kTriggerPayloadSize = 1000;
// The formatted message: "TYPE=" + type + "," + payload + "\n" and the terminator, with room over.
inline constexpr std::size_t kTriggerMessageSize = 1025;
// The message type, "IMAGE", and its terminator.
inline constexpr std::size_t kTriggerTypeSize = 8;
// What one read of an early reply from the daemon takes.
inline constexpr std::size_t kTriggerReadSize = 1024;

inline constexpr const char kTriggerSocketPath[] = "/tmp/trigger";
// The longest wait for the connection, and then for the exchange; the daemon answers in far less.
inline constexpr int kTriggerTimeoutSeconds = 2;
// The line printed when the daemon is not reached, "WHAT(ERRNO): TEXT", and its three WHATs:
// after a save these follow the stored file, so a caller tells "stored, daemon not told" by them.
inline constexpr char kTriggerFailureLine[] = "%s(%d): %s\n";
inline constexpr char kTriggerSocketFailure[] = "Error on creating socket";
inline constexpr char kTriggerConnectFailure[] = "Error on connecting";
inline constexpr char kTriggerSendFailure[] = "Error on sending data";

// Sends the payload and returns 0. Does not return when the daemon cannot be reached: the error
// line is printed and the process ends with status 1.
int call_imgset(const char *payload);
