// Unit tests of the trigger socket client against a real UNIX listener on /tmp/trigger inside the
// private sandbox: the bytes of each connection, a reply from the daemon before the message, the
// failures that end the process.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "sandbox_support.h"
#include "trigger.h"
#include "trigger_support.h"

namespace {

using unit::call_with_stdout_on_stderr;
using unit::connect_held_until_reply;
using unit::exactly;
using unit::stdout_of;

sockaddr_un trigger_address() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, kTriggerSocketPath);
    return address;
}

// The image daemon's side: listens on /tmp/trigger and records what each connection sent, in
// the order of the connections.
class trigger_listener {
  public:
    explicit trigger_listener(std::string reply = "", bool close_at_once = false)
        : reply_(std::move(reply)), close_at_once_(close_at_once) {
        unlink(kTriggerSocketPath);
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = trigger_address();
        if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(fd_, 16) != 0) {
            ADD_FAILURE() << "cannot listen on " << kTriggerSocketPath << ": "
                          << std::strerror(errno);
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }
    trigger_listener(const trigger_listener &) = delete;
    trigger_listener &operator=(const trigger_listener &) = delete;
    ~trigger_listener() {
        stop();
        close(fd_);
        unlink(kTriggerSocketPath);
    }

    // Ends the listener; what each connection sent to its end, in order.
    std::vector<std::string> stop() {
        if (thread_.joinable()) {
            // The last connection, after all earlier ones, ends the thread. Unlike the client's,
            // its socket has a name (one the kernel picks), which is how the thread knows it.
            int poke = socket(AF_UNIX, SOCK_STREAM, 0);
            sa_family_t family = AF_UNIX;
            bind(poke, reinterpret_cast<sockaddr *>(&family), sizeof family);
            sockaddr_un address = trigger_address();
            connect(poke, reinterpret_cast<sockaddr *>(&address), sizeof address);
            close(poke);
            thread_.join();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

  private:
    void serve() {
        for (;;) {
            sockaddr_un peer{};
            socklen_t peer_length = sizeof peer;
            int connection = accept(fd_, reinterpret_cast<sockaddr *>(&peer), &peer_length);
            if (connection < 0)
                return;
            if (peer_length > sizeof(sa_family_t)) {
                close(connection);
                return;
            }
            std::string received;
            if (!close_at_once_) {
                if (!reply_.empty())
                    send(connection, reply_.data(), reply_.size(), MSG_NOSIGNAL);
                timeval limit{5, 0};
                setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                char buffer[4096];
                ssize_t got;
                while ((got = read(connection, buffer, sizeof buffer)) > 0)
                    received.append(buffer, static_cast<std::size_t>(got));
            }
            close(connection);
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back(received);
        }
    }

    std::string reply_;
    bool close_at_once_;
    int fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

int open_descriptors() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr)
        ++count;
    if (dir != nullptr)
        closedir(dir);
    return count;
}

using SandboxedTrigger = unit::Sandboxed;
using SandboxedTriggerDeathTest = unit::Sandboxed;

TEST_F(SandboxedTrigger, EachCallSendsOneLineOnAConnectionOfItsOwn) {
    struct row {
        const char *name;
        std::string payload;
        std::string message;
    };
    // The payload field's last byte is its terminator.
    const std::string cut(kTriggerPayloadSize - 1, 'p');
    const row rows[] = {
        {"reload", "RELOAD=1", "TYPE=IMAGE,RELOAD=1\n"},
        {"empty payload", "", "TYPE=IMAGE,\n"},
        {"longest payload whole", cut, "TYPE=IMAGE," + cut + "\n"},
        {"one character too many cut", cut + "q", "TYPE=IMAGE," + cut + "\n"},
        {"four times too long cut", cut + std::string(3 * kTriggerPayloadSize + 1, 'q'),
         "TYPE=IMAGE," + cut + "\n"},
    };
    trigger_listener daemon;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        int result = -1;
        EXPECT_EQ(stdout_of([&] { result = call_imgset(r.payload.c_str()); }), "");
        EXPECT_EQ(result, 0);
    }
    std::vector<std::string> messages = daemon.stop();
    ASSERT_EQ(messages.size(), std::size(rows));
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(messages[i], rows[i].message);
        EXPECT_EQ(messages[i].size(), std::min(rows[i].payload.size(), cut.size()) + 12);
    }
    EXPECT_EQ(messages[0].size(), 20u);
    EXPECT_EQ(messages[1].size(), 12u);
}

TEST_F(SandboxedTrigger, TwoCallsLeaveNothingBehind) {
    trigger_listener daemon;
    int before = open_descriptors();
    EXPECT_EQ(call_imgset("2A_WB_SAVE=1"), 0);
    EXPECT_EQ(call_imgset("RELOAD=1"), 0);
    EXPECT_EQ(daemon.stop(),
              (std::vector<std::string>{"TYPE=IMAGE,2A_WB_SAVE=1\n", "TYPE=IMAGE,RELOAD=1\n"}));
    // The socket and the event loop of each call are gone once it returns (counted once the
    // listener has closed its side of the connections too).
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(SandboxedTrigger, AReplyPendingIsPrintedAndTheMessageStillSent) {
    struct row {
        const char *name;
        std::string reply;
        std::string printed;
    };
    const row rows[] = {
        {"text", "READY", "on_read buf:READY\n"},
        {"printed up to a NUL", std::string("AB\0CD", 5), "on_read buf:AB\n"},
        {"one read of a buffer's worth", std::string(kTriggerReadSize + kTriggerReadSize / 2, 'r'),
         "on_read buf:" + std::string(kTriggerReadSize, 'r') + "\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        trigger_listener daemon(r.reply);
        int result = -1;
        std::string printed;
        {
            connect_held_until_reply hold(static_cast<int>(r.reply.size()));
            printed = stdout_of([&] { result = call_imgset("RELOAD=1"); });
        }
        EXPECT_EQ(printed, r.printed);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(daemon.stop(), std::vector<std::string>{"TYPE=IMAGE,RELOAD=1\n"});
    }
}

TEST_F(SandboxedTriggerDeathTest, NoSocketPathEndsTheProcess) {
    unlink(kTriggerSocketPath);
    std::string line = unit::format("Error on connecting(%ld): ", ENOENT) + std::strerror(ENOENT);
    EXPECT_EXIT(call_with_stdout_on_stderr("RELOAD=1"), testing::ExitedWithCode(1),
                exactly(line + "\n"));
}

TEST_F(SandboxedTriggerDeathTest, NobodyListeningEndsTheProcess) {
    // A socket file that a daemon which died has left behind.
    int dead = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = trigger_address();
    ASSERT_EQ(bind(dead, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    close(dead);
    std::string line =
        unit::format("Error on connecting(%ld): ", ECONNREFUSED) + std::strerror(ECONNREFUSED);
    EXPECT_EXIT(call_with_stdout_on_stderr("RELOAD=1"), testing::ExitedWithCode(1),
                exactly(line + "\n"));
    unlink(kTriggerSocketPath);
}

TEST_F(SandboxedTriggerDeathTest, DaemonClosingAtOnceIsASendFailure) {
    // The read handler closes the socket before the write handler runs, so nothing is sent.
    std::string expected = "Client disconnected.\n" +
                           unit::format("Error on sending data(%ld): ", EPIPE) +
                           std::strerror(EPIPE) + "\n";
    EXPECT_EXIT(
        {
            trigger_listener daemon("", true);
            connect_held_until_reply hold(0);
            call_with_stdout_on_stderr("RELOAD=1");
        },
        testing::ExitedWithCode(1), exactly(expected));
    unlink(kTriggerSocketPath);
}

} // namespace

namespace {

// The core's side of the client prints nothing and never ends the process: what failed comes
// back for each program to say in its own words.
TEST_F(SandboxedTrigger, AnUnreachableDaemonIsReportedNotFatal) {
    unlink(kTriggerSocketPath);
    trigger_exchange exchange;
    status result = status::ok;
    EXPECT_EQ(stdout_of([&] { result = tell_image_daemon("RELOAD=1", &exchange); }), "");
    EXPECT_EQ(result, status::not_told);
    EXPECT_EQ(exchange.result, status::not_told);
    EXPECT_EQ(exchange.failed, trigger_step::connecting);
    EXPECT_EQ(exchange.error, ENOENT);
    EXPECT_EQ(exchange.reply, daemon_reply::none);
}

} // namespace
