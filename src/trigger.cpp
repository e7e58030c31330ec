// The trigger socket client: one connection, one message and one event loop per call.
#include "trigger.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <event.h>

#include "commit_window.h"
#include "trusted_users.h"

namespace {

// One exchange; both handlers receive it as their argument.
struct trigger_request {
    struct event read_event;
    struct event write_event;
    char payload[kTriggerPayloadSize];
    char type[kTriggerTypeSize];
    int socket;     // -1 once closed, so that it is closed exactly once
    bool sent;      // the message went out
    int send_error; // errno of a send that failed, 0 while none did
};

[[noreturn]] void fail(const char *what, int error) {
    std::printf("%s(%d): %s\n", what, error, std::strerror(error));
    std::exit(1);
}

void close_request_socket(trigger_request *request) {
    if (request->socket >= 0) {
        close(request->socket);
        request->socket = -1;
    }
}

// Removing both watches leaves the loop with nothing to wait for, which ends it.
void stop_watching(trigger_request *request) {
    event_del(&request->write_event);
    event_del(&request->read_event);
}

// The listener's user as the kernel recorded it when it began listening.
bool trusted_listener(int socket) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
           is_trusted_user(peer.uid);
}

struct free_deleter {
    void operator()(char *block) const { std::free(block); }
};

void on_write(int fd, short events, void *arg) {
    auto *request = static_cast<trigger_request *>(arg);
    if ((events & EV_TIMEOUT) != 0) {
        request->send_error = ETIMEDOUT;
        stop_watching(request);
        close_request_socket(request);
        return;
    }
    char message[kTriggerMessageSize] = {};
    int length =
        std::snprintf(message, sizeof message, "TYPE=%s,%s\n", request->type, request->payload);
    // MSG_NOSIGNAL: a daemon that went away must give an error line, not kill the request.
    if (send(fd, message, static_cast<std::size_t>(length), MSG_NOSIGNAL) == -1)
        request->send_error = errno;
    else
        request->sent = true;
    stop_watching(request);
    close_request_socket(request);
}

void on_read(int fd, short, void *arg) {
    auto *request = static_cast<trigger_request *>(arg);
    std::unique_ptr<char, free_deleter> buffer(static_cast<char *>(std::malloc(kTriggerReadSize)));
    if (!buffer) {
        std::printf("malloc failed.\n");
        // The watch persists and outranks the write watch: left armed, it would fire on every
        // pass and the message would never go out.
        event_del(&request->read_event);
        return;
    }
    ssize_t got = read(fd, buffer.get(), kTriggerReadSize);
    if (got > 0) {
        std::printf("on_read buf:%.*s\n", static_cast<int>(strnlen(buffer.get(), got)),
                    buffer.get());
        // One read only: the write watch, of lower priority, runs once no read is due, so a
        // daemon with more to say would otherwise hold the message back for as long as it talks.
        event_del(&request->read_event);
        return;
    }
    if (got == 0)
        std::printf("Client disconnected.\n");
    else
        std::printf("Socket failure, disconnecting client: %s\n", std::strerror(errno));
    // The write handler must not use the closed socket; the loop ends with no watch left.
    stop_watching(request);
    close_request_socket(request);
}

} // namespace

int call_imgset(const char *payload) {
    // The message goes out whole or not at all, whatever signal comes meanwhile.
    commit_window window;
    event_base *base = event_init();
    // Two priorities, so that a reply already waiting is reported before the message goes out.
    event_base_priority_init(base, 2);

    trigger_request request{};
    request.socket = socket(AF_UNIX, SOCK_STREAM, 0);
    if (request.socket < 0)
        fail("Error on creating socket", errno);
    std::snprintf(request.type, sizeof request.type, "%s", "IMAGE");
    std::snprintf(request.payload, sizeof request.payload, "%s", payload);

    // The send time limit also bounds a connect on a UNIX socket: it waits that long for room in
    // a listener's queue, then gives EAGAIN.
    timeval limit{kTriggerTimeoutSeconds, 0};
    if (setsockopt(request.socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
        setsockopt(request.socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
        fail("Error on creating socket", errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, kTriggerSocketPath, sizeof kTriggerSocketPath);
    if (connect(request.socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        fail("Error on connecting", errno == EAGAIN ? ETIMEDOUT : errno);
    if (!trusted_listener(request.socket))
        fail("Error on connecting", EACCES);

    event_set(&request.read_event, request.socket, EV_READ | EV_PERSIST, on_read, &request);
    event_set(&request.write_event, request.socket, EV_WRITE, on_write, &request);
    event_priority_set(&request.read_event, 0);
    event_priority_set(&request.write_event, 1);
    event_add(&request.read_event, nullptr);
    // A loop that has not sent the message within the limit ends through the write watch.
    event_add(&request.write_event, &limit);
    event_dispatch();

    close_request_socket(&request);
    // The next call starts a loop of its own; nothing of this one is left behind.
    event_base_free(base);
    // A daemon that closed its end before the message went out took nothing either.
    if (!request.sent) {
        int error = request.send_error != 0 ? request.send_error : EPIPE;
        fail("Error on sending data", error == EAGAIN ? ETIMEDOUT : error);
    }
    return 0;
}
