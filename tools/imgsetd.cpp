// Image daemon simulator for development: listens on a UNIX stream socket, reads one line from
// each connection and prints it behind a timestamp, one line per message, as the camera's image
// daemon would receive it. It links the C library only.
//   imgsetd [--reply TEXT] [--close] [PATH]      (PATH: default /tmp/trigger)
// --reply writes TEXT to each connection before reading, --close closes each connection at once;
// both make the client see something from the daemon before it sends.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr const char kDefaultPath[] = "/tmp/trigger";
// Room for one line: a trigger message is at most 1011 bytes; anything longer is printed cut.
constexpr std::size_t kLineRoom = 4096;
// A client that connects and then says nothing must not hold the daemon up for good.
constexpr int kReadTimeoutSeconds = 5;

const char *socket_path = kDefaultPath;
volatile std::sig_atomic_t socket_bound = 0;

// Ctrl-C and SIGTERM leave no socket file behind: a stale one makes the next bind fail.
void on_signal(int) {
    if (socket_bound)
        unlink(socket_path);
    _exit(0);
}

void usage(std::FILE *to) {
    std::fprintf(to, "usage: imgsetd [--reply TEXT] [--close] [PATH]\n"
                     "  PATH         UNIX socket to listen on (default /tmp/trigger)\n"
                     "  --reply TEXT write TEXT to each connection before reading it\n"
                     "  --close      close each connection at once, reading nothing\n");
}

// "2024-05-01 12:00:00.123", local time.
void print_timestamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::printf("%s.%03ld ", text, now.tv_nsec / 1000000);
}

// Bytes outside printable ASCII, and the backslash, as \xNN, so each message stays one line.
void print_escaped(const char *bytes, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c <= 0x7E && c != '\\')
            std::putchar(c);
        else
            std::printf("\\x%02x", c);
    }
}

// Reads up to the first line feed, the end of stream or a full line buffer; returns the length
// read, line feed included.
std::size_t read_line(int fd, char *line, std::size_t room, bool *timed_out) {
    std::size_t length = 0;
    *timed_out = false;
    while (length < room) {
        ssize_t got = read(fd, line + length, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            *timed_out = true;
        if (got <= 0)
            break;
        length += 1;
        if (line[length - 1] == '\n')
            break;
    }
    return length;
}

void serve(int connection, const char *reply, bool close_at_once) {
    if (close_at_once) {
        print_timestamp();
        std::printf("[closed at once]\n");
        std::fflush(stdout);
        return;
    }
    if (reply != nullptr && send(connection, reply, std::strlen(reply), MSG_NOSIGNAL) < 0) {
        print_timestamp();
        std::printf("[reply not sent: %s]\n", std::strerror(errno));
    }
    timeval limit{kReadTimeoutSeconds, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    static char line[kLineRoom];
    bool timed_out = false;
    std::size_t length = read_line(connection, line, sizeof line, &timed_out);
    bool complete = length > 0 && line[length - 1] == '\n';
    print_timestamp();
    print_escaped(line, complete ? length - 1 : length);
    if (!complete)
        std::printf(length == sizeof line ? " [cut]"
                    : timed_out           ? " [timed out]"
                                          : " [no line end]");
    std::putchar('\n');
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    const char *reply = nullptr;
    bool close_at_once = false;
    bool have_path = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--reply") == 0 && i + 1 < argc) {
            reply = argv[++i];
        } else if (std::strcmp(argv[i], "--close") == 0) {
            close_at_once = true;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        } else if (argv[i][0] != '-' && !have_path) {
            socket_path = argv[i];
            have_path = true;
        } else {
            usage(stderr);
            return 2;
        }
    }

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(socket_path) >= sizeof address.sun_path) {
        std::fprintf(stderr, "imgsetd: socket path too long: %s\n", socket_path);
        return 2;
    }
    std::strcpy(address.sun_path, socket_path);

    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener < 0) {
        std::fprintf(stderr, "imgsetd: socket: %s\n", std::strerror(errno));
        return 1;
    }
    // A socket file left by a daemon that was killed hard would block the bind; nothing else at
    // the path is removed.
    struct stat existing {};
    if (lstat(socket_path, &existing) == 0 && S_ISSOCK(existing.st_mode))
        unlink(socket_path);
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "imgsetd: bind %s: %s\n", socket_path, std::strerror(errno));
        return 1;
    }
    socket_bound = 1;
    if (listen(listener, 16) != 0) {
        std::fprintf(stderr, "imgsetd: listen: %s\n", std::strerror(errno));
        unlink(socket_path);
        return 1;
    }
    std::fprintf(stderr, "imgsetd: listening on %s\n", socket_path);

    for (;;) {
        int connection = accept(listener, nullptr, nullptr);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            std::fprintf(stderr, "imgsetd: accept: %s\n", std::strerror(errno));
            unlink(socket_path);
            return 1;
        }
        serve(connection, reply, close_at_once);
        close(connection);
    }
}
