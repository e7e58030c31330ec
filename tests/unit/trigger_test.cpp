// Unit tests of the trigger socket client against a real UNIX listener on /tmp/trigger inside the
// private sandbox: the bytes of each connection, a reply from the daemon before the message, the
// failures that end the process, and the image daemon simulator of tools/.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "sandbox_support.h"
#include "trigger.h"

namespace {

// connect() can be held until this many bytes from the daemon, or its end of stream, have
// arrived; only then is a reply pending when the client first waits, the one moment it looks.
std::atomic<bool> hold_connect{false};
std::atomic<int> hold_for_bytes{0};

struct connect_held_until_reply {
    explicit connect_held_until_reply(int bytes) {
        hold_for_bytes = bytes;
        hold_connect = true;
    }
    ~connect_held_until_reply() { hold_connect = false; }
};

// A busy machine may take its time to answer; a minute is room enough.
void wait_for_reply(int fd) {
    for (int round = 0; round < 6000; ++round) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 10) > 0) {
            int pending = 0;
            ioctl(fd, FIONREAD, &pending);
            if (pending >= hold_for_bytes || (ready.revents & POLLHUP) != 0)
                return;
        }
    }
}

} // namespace

// The client's connect() resolves to this one in the test program; it calls the C library's.
extern "C" int connect(int fd, const struct sockaddr *address, socklen_t length) {
    using connect_function = int (*)(int, const struct sockaddr *, socklen_t);
    static auto next = reinterpret_cast<connect_function>(dlsym(RTLD_NEXT, "connect"));
    int result = next(fd, address, length);
    if (result == 0 && hold_connect) {
        int saved = errno;
        wait_for_reply(fd);
        errno = saved;
    }
    return result;
}

namespace {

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
using SandboxedImgsetd = unit::Sandboxed;
using SandboxedImgsetdDeathTest = unit::Sandboxed;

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

// In the death tests stdout goes to stderr, which is what they compare.
void call_with_stdout_on_stderr(const char *payload) {
    std::fflush(stdout);
    dup2(2, 1);
    call_imgset(payload);
    std::fflush(stdout);
    std::exit(0);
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

const std::regex kTimestamp("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ");

TEST_F(SandboxedImgsetd, PrintsEachMessageBehindATimestampAndRemovesItsSocket) {
    unit::tool_process daemon(SENSOR_IMGSETD, {});
    ASSERT_EQ(daemon.wait_on_stderr("listening"), "imgsetd: listening on /tmp/trigger\n");
    EXPECT_EQ(call_imgset("RELOAD=1"), 0);
    EXPECT_EQ(call_imgset(std::string(kTriggerPayloadSize, 'x').c_str()), 0);
    std::string first = daemon.wait_on_stdout("RELOAD");
    std::string second = daemon.wait_on_stdout("xxx");
    int status = daemon.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(unit::exists(kTriggerSocketPath));

    std::smatch stamp;
    ASSERT_TRUE(std::regex_search(first, stamp, kTimestamp, std::regex_constants::match_continuous))
        << first;
    EXPECT_EQ(stamp.suffix().str(), "TYPE=IMAGE,RELOAD=1\n");
    ASSERT_TRUE(
        std::regex_search(second, stamp, kTimestamp, std::regex_constants::match_continuous))
        << second;
    EXPECT_EQ(stamp.suffix().str(),
              "TYPE=IMAGE," + std::string(kTriggerPayloadSize - 1, 'x') + "\n");
    EXPECT_EQ(daemon.rest_of_stdout(), "");
}

TEST_F(SandboxedImgsetd, AReplyReachesTheClientBeforeItSends) {
    unit::tool_process daemon(SENSOR_IMGSETD, {"--reply", "BUSY"});
    ASSERT_EQ(daemon.wait_on_stderr("listening"), "imgsetd: listening on /tmp/trigger\n");
    std::string printed;
    {
        connect_held_until_reply hold(4);
        printed = stdout_of([] { EXPECT_EQ(call_imgset("RESET=1"), 0); });
    }
    EXPECT_EQ(printed, "on_read buf:BUSY\n");
    std::string line = daemon.wait_on_stdout("RESET");
    EXPECT_TRUE(std::regex_search(line, kTimestamp)) << line;
    EXPECT_NE(line.find(" TYPE=IMAGE,RESET=1\n"), std::string::npos) << line;
    daemon.stop(SIGINT);
    EXPECT_FALSE(unit::exists(kTriggerSocketPath));
}

TEST_F(SandboxedImgsetd, AResetRestoresTheFactoryFileKeepingTheStoredLine) {
    unit::temp_folder folder;
    const std::string settings = folder.file("conf.img");
    const std::string factory = folder.file("factory.img");
    unit::write_file(settings, "A=9\nKEEP=60\nB=8\nX=1\n");
    ASSERT_EQ(chmod(settings.c_str(), 0640), 0);
    unit::tool_process daemon(SENSOR_IMGSETD,
                              {"--settings", settings, "--factory", factory, "--keep", "KEEP"});
    ASSERT_EQ(daemon.wait_on_stderr("listening"), "imgsetd: listening on /tmp/trigger\n");
    struct row {
        const char *factory;
        const char *restored;
    };
    const row rows[] = {
        {"A=1\nKEEP=50\nB=2\n", "A=1\nKEEP=60\nB=2\n"},
        // A kept line the factory file lacks is added, after a line end of its own.
        {"A=1", "A=1\nKEEP=60\n"},
    };
    for (const row &r : rows) {
        unit::write_file(factory, r.factory);
        std::string before = unit::read_file(settings);
        EXPECT_EQ(call_imgset("RELOAD=1"), 0);
        daemon.wait_on_stdout("RELOAD");
        EXPECT_EQ(unit::read_file(settings), before) << "only a reset writes";
        EXPECT_EQ(call_imgset("RESET=1"), 0);
        daemon.wait_on_stdout("RESET");
        EXPECT_NE(daemon.wait_on_stdout("[reset").find("[reset: " + settings + " restored from " +
                                                       factory + ", kept KEEP]\n"),
                  std::string::npos);
        EXPECT_EQ(unit::read_file(settings), r.restored) << r.factory;
        EXPECT_EQ(unit::mode_of(settings), 0640u);
        EXPECT_EQ(unit::folder_names(folder.path()),
                  (std::vector<std::string>{"conf.img", "factory.img"}));
    }
    daemon.stop(SIGTERM);
}

TEST_F(SandboxedImgsetdDeathTest, ClosingAtOnceDisconnectsTheClient) {
    unit::tool_process daemon(SENSOR_IMGSETD, {"--close"});
    ASSERT_EQ(daemon.wait_on_stderr("listening"), "imgsetd: listening on /tmp/trigger\n");
    EXPECT_EXIT(
        {
            connect_held_until_reply hold(0);
            call_with_stdout_on_stderr("RELOAD=1");
        },
        testing::ExitedWithCode(1), "^Client disconnected\\.\nError on sending data");
    std::string line = daemon.wait_on_stdout("closed");
    EXPECT_NE(line.find(" [closed at once]\n"), std::string::npos) << line;
    daemon.stop(SIGTERM);
}

} // namespace
