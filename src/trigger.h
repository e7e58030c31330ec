// The trigger socket client, the module `trigger`: tells the image daemon of a change by one
// line, "TYPE=IMAGE,<payload>\n", on a connection of its own to the UNIX stream socket
// /tmp/trigger. Nothing is awaited back, but a reply already waiting is read once, so that the
// daemon's word is not lost. tell_image_daemon says what happened and prints nothing; call_imgset
// is sensor.cgi's face of it, which prints the lines the page has always received and ends the
// process with status 1 when the daemon could not be told.
//
// /tmp is open to every user, so the listener must be a trusted user's (trusted_users.h, asked of
// the kernel by SO_PEERCRED): another user's is not told the change and counts as unreachable,
// as does a daemon that takes longer than kTriggerTimeoutSeconds to accept the connection (a
// listener that never accepts) or, once more, to take the message.
#pragma once

#include <cstddef>

#include "status.h"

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

// The step of an exchange that failed.
enum class trigger_step { none, creating_socket, connecting, sending };

// What the daemon had said when the client first waited on the connection.
enum class daemon_reply {
    none,        // nothing was waiting
    text,        // reply_text holds what one read took, up to its first NUL
    hung_up,     // it had closed its end: nothing could be sent
    read_failed, // the read failed with reply_error
    no_memory,   // no block for the read: the reply was left unread
};

// One exchange with the image daemon as the client saw it.
struct trigger_exchange {
    status result = status::ok;               // ok: the message went out; not_told: it did not
    trigger_step failed = trigger_step::none; // not_told: the step that failed, with its errno
    int error = 0;
    daemon_reply reply = daemon_reply::none;
    int reply_error = 0;
    char reply_text[kTriggerReadSize + 1] = {};
};

// Sends the payload: ok, or not_told with the step and its error. Prints nothing.
status tell_image_daemon(const char *payload, trigger_exchange *exchange);
// The lines an exchange has always been answered with: the reply's ("on_read buf:...", "Client
// disconnected.", ...), then the failure's ("Error on connecting(2): ...").
void print_exchange(const trigger_exchange &exchange);
// tell_image_daemon with its lines; returns 0. Does not return when the daemon cannot be told:
// the process ends with status 1 after the lines.
int call_imgset(const char *payload);
