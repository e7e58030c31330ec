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
    trigger_exchange *exchange;
};

status fail(trigger_exchange *exchange, trigger_step step, int error) {
    exchange->result = status::not_told;
    exchange->failed = step;
    exchange->error = error;
    return status::not_told;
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
    trigger_exchange *exchange = request->exchange;
    std::unique_ptr<char, free_deleter> buffer(static_cast<char *>(std::malloc(kTriggerReadSize)));
    if (!buffer) {
        exchange->reply = daemon_reply::no_memory;
        // The watch persists and outranks the write watch: left armed, it would fire on every
        // pass and the message would never go out.
        event_del(&request->read_event);
        return;
    }
    ssize_t got = read(fd, buffer.get(), kTriggerReadSize);
    if (got > 0) {
        std::size_t length = strnlen(buffer.get(), static_cast<std::size_t>(got));
        std::memcpy(exchange->reply_text, buffer.get(), length);
        exchange->reply_text[length] = '\0';
        exchange->reply = daemon_reply::text;
        // One read only: the write watch, of lower priority, runs once no read is due, so a
        // daemon with more to say would otherwise hold the message back for as long as it talks.
        event_del(&request->read_event);
        return;
    }
    if (got == 0) {
        exchange->reply = daemon_reply::hung_up;
    } else {
        exchange->reply = daemon_reply::read_failed;
        exchange->reply_error = errno;
    }
    // The write handler must not use the closed socket; the loop ends with no watch left.
    stop_watching(request);
    close_request_socket(request);
}

const char *step_line(trigger_step step) {
    switch (step) {
    case trigger_step::creating_socket:
        return kTriggerSocketFailure;
    case trigger_step::connecting:
        return kTriggerConnectFailure;
    case trigger_step::sending:
    case trigger_step::none:
        break;
    }
    return kTriggerSendFailure;
}

} // namespace

status tell_image_daemon(const char *payload, trigger_exchange *exchange) {
    *exchange = {};
    // The message goes out whole or not at all, whatever signal comes meanwhile.
    commit_window window;
    event_base *base = event_init();
    // Two priorities, so that a reply already waiting is reported before the message goes out.
    event_base_priority_init(base, 2);

    trigger_request request{};
    request.exchange = exchange;
    // Whatever ends the exchange, its loop goes with it: the next call starts one of its own.
    auto done = [&](status result) {
        close_request_socket(&request);
        event_base_free(base);
        return result;
    };
    request.socket = socket(AF_UNIX, SOCK_STREAM, 0);
    if (request.socket < 0)
        return done(fail(exchange, trigger_step::creating_socket, errno));
    std::snprintf(request.type, sizeof request.type, "%s", "IMAGE");
    std::snprintf(request.payload, sizeof request.payload, "%s", payload);

    // The send time limit also bounds a connect on a UNIX socket: it waits that long for room in
    // a listener's queue, then gives EAGAIN.
    timeval limit{kTriggerTimeoutSeconds, 0};
    if (setsockopt(request.socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
        setsockopt(request.socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
        return done(fail(exchange, trigger_step::creating_socket, errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, kTriggerSocketPath, sizeof kTriggerSocketPath);
    if (connect(request.socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return done(fail(exchange, trigger_step::connecting, errno == EAGAIN ? ETIMEDOUT : errno));
    if (!trusted_listener(request.socket))
        return done(fail(exchange, trigger_step::connecting, EACCES));

    event_set(&request.read_event, request.socket, EV_READ | EV_PERSIST, on_read, &request);
    event_set(&request.write_event, request.socket, EV_WRITE, on_write, &request);
    event_priority_set(&request.read_event, 0);
    event_priority_set(&request.write_event, 1);
    event_add(&request.read_event, nullptr);
    // A loop that has not sent the message within the limit ends through the write watch.
    event_add(&request.write_event, &limit);
    event_dispatch();

    // A daemon that closed its end before the message went out took nothing either.
    if (!request.sent) {
        int error = request.send_error != 0 ? request.send_error : EPIPE;
        return done(fail(exchange, trigger_step::sending, error == EAGAIN ? ETIMEDOUT : error));
    }
    return done(status::ok);
}

void print_exchange(const trigger_exchange &exchange) {
    switch (exchange.reply) {
    case daemon_reply::none:
        break;
    case daemon_reply::text:
        std::printf("on_read buf:%s\n", exchange.reply_text);
        break;
    case daemon_reply::hung_up:
        std::printf("Client disconnected.\n");
        break;
    case daemon_reply::read_failed:
        std::printf("Socket failure, disconnecting client: %s\n",
                    std::strerror(exchange.reply_error));
        break;
    case daemon_reply::no_memory:
        std::printf("malloc failed.\n");
        break;
    }
    if (exchange.result != status::ok)
        std::printf(kTriggerFailureLine, step_line(exchange.failed), exchange.error,
                    std::strerror(exchange.error));
}

int call_imgset(const char *payload) {
    trigger_exchange exchange;
    status result = tell_image_daemon(payload, &exchange);
    print_exchange(exchange);
    if (result != status::ok)
        std::exit(1);
    return 0;
}
