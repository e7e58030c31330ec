// Image daemon simulator for development: listens on a UNIX stream socket, reads one line from
// each connection and prints it behind a timestamp, one line per message, as the camera's image
// daemon would receive it. It links the C library only.
//   imgsetd [--reply TEXT] [--close] [--settings FILE --factory FILE [--keep KEY]] [--live FILE]
//           [PATH]
// --reply writes TEXT to each connection before reading, --close closes each connection at once;
// both make the client see something from the daemon before it sends. With --settings and
// --factory it does what the camera's daemon does on "RESET=1": the factory file replaces the
// settings file, except for the KEY line, which keeps its stored value. Without them it never
// writes a file. With --live (and --settings) it keeps in FILE the settings the picture is made
// with, as the daemon holds them: the settings file's at its start, after a reload and after a
// reset, with a preview's KEY=value pairs put over them; the demo's snapshot is drawn from it.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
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
// A settings file is a few hundred bytes; a larger factory file is refused, never restored cut.
constexpr std::size_t kFileRoom = 64 * 1024;
// Room for a path and the temporary copy's suffix.
constexpr std::size_t kPathRoom = 512;
constexpr const char kCopySuffix[] = ".imgsetd.XXXXXX";
// The message that asks for the factory settings, as it ends the trigger line.
constexpr const char kResetPayload[] = ",RESET=1";
// The message that has the daemon take up the settings file again, and the start of every line.
constexpr const char kReloadPayload[] = ",RELOAD=1";
constexpr const char kMessageStart[] = "TYPE=IMAGE,";
// The first message of a save, which changes no picture setting.
constexpr const char kSavePayload[] = ",2A_WB_SAVE=1";

// Where a reset restores: all three unset unless given.
struct reset_files {
    const char *settings = nullptr;
    const char *factory = nullptr;
    const char *keep = nullptr;
    const char *live = nullptr;
};

const char *socket_path = kDefaultPath;
volatile std::sig_atomic_t socket_bound = 0;

// Ctrl-C and SIGTERM leave no socket file behind: a stale one makes the next bind fail.
void on_signal(int) {
    if (socket_bound)
        unlink(socket_path);
    _exit(0);
}

void usage(std::FILE *to) {
    std::fprintf(
        to,
        "usage: imgsetd [--reply TEXT] [--close] [--settings FILE --factory FILE [--keep KEY]]"
        " [--live FILE] [PATH]\n"
        "  PATH            UNIX socket to listen on (default /tmp/trigger)\n"
        "  --reply TEXT    write TEXT to each connection before reading it\n"
        "  --close         close each connection at once, reading nothing\n"
        "  --settings FILE the settings file that a RESET=1 message restores\n"
        "  --factory FILE  the factory file it is restored from\n"
        "  --keep KEY      the setting whose stored KEY=value line a reset keeps (the one the\n"
        "                  program reports as stored in its reset answer)\n"
        "  --live FILE     keep in FILE the settings the picture shows: the settings file's at\n"
        "                  the start and after RELOAD=1 or a reset, with a preview's pairs over\n"
        "                  them (needs --settings)\n"
        "Every message is printed. On RESET=1, with --settings and --factory, the factory file\n"
        "replaces the settings file as the camera's daemon does: written to a copy beside it,\n"
        "synced and renamed over it under a lock on its folder, keeping its mode; the KEY line\n"
        "keeps its stored value. A line \"[reset: ...]\" then says what was done. The other\n"
        "messages change no file.\n");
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

// Reads a whole file of at most room - 1 bytes into text, terminated; false when it cannot be read
// or does not fit.
bool read_file(const char *path, char *text, std::size_t room) {
    std::FILE *file = std::fopen(path, "rb");
    if (file == nullptr)
        return false;
    std::size_t length = std::fread(text, 1, room, file);
    bool whole = !std::ferror(file) && length < room;
    std::fclose(file);
    if (whole)
        text[length] = '\0';
    return whole;
}

// The value of the first "KEY=" line of text, as start and length; false when there is none.
bool find_value(const char *text, const char *key, const char **value, std::size_t *length) {
    std::size_t key_length = std::strlen(key);
    for (const char *line = text; *line != '\0';) {
        const char *end = std::strchr(line, '\n');
        if (end == nullptr)
            end = line + std::strlen(line);
        if (std::strncmp(line, key, key_length) == 0 && line[key_length] == '=') {
            *value = line + key_length + 1;
            *length = static_cast<std::size_t>(end - *value);
            return true;
        }
        line = *end == '\n' ? end + 1 : end;
    }
    return false;
}

// The factory text with the kept line's value taken from the stored text; a kept line the factory
// file lacks is added at the end.
bool write_restored(std::FILE *out, const char *factory, const char *stored, const char *keep) {
    const char *kept = nullptr;
    std::size_t kept_length = 0;
    if (keep == nullptr || !find_value(stored, keep, &kept, &kept_length))
        return std::fputs(factory, out) >= 0;
    const char *old = nullptr;
    std::size_t old_length = 0;
    if (!find_value(factory, keep, &old, &old_length)) {
        std::size_t length = std::strlen(factory);
        const char *separator = length > 0 && factory[length - 1] != '\n' ? "\n" : "";
        return std::fprintf(out, "%s%s%s=%.*s\n", factory, separator, keep,
                            static_cast<int>(kept_length), kept) >= 0;
    }
    return std::fprintf(out, "%.*s%.*s%s", static_cast<int>(old - factory), factory,
                        static_cast<int>(kept_length), kept, old + old_length) >= 0;
}

// Opens the folder of path (for its lock and its sync); -1 on failure.
int open_folder(const char *path) {
    char folder[kPathRoom];
    const char *slash = std::strrchr(path, '/');
    int length = slash == nullptr ? 0 : slash == path ? 1 : static_cast<int>(slash - path);
    std::snprintf(folder, sizeof folder, "%.*s", length, length == 0 ? "." : path);
    return open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// What the camera's daemon does on a reset: NULL when the settings file was restored, else why
// not.
const char *restore_factory(const reset_files &files) {
    static char factory[kFileRoom];
    static char stored[kFileRoom];
    char copy[kPathRoom];
    if (std::snprintf(copy, sizeof copy, "%s%s", files.settings, kCopySuffix) >=
        static_cast<int>(sizeof copy))
        return "not done: settings path too long";
    if (!read_file(files.factory, factory, sizeof factory))
        return "not done: factory file unreadable or too large";
    int folder = open_folder(files.settings);
    // Under the same folder lock as the program's saves, so neither loses the other's file.
    if (folder < 0 || flock(folder, LOCK_EX) != 0) {
        if (folder >= 0)
            close(folder);
        return "not done: settings folder cannot be locked";
    }
    const char *result = "not done: settings file unreadable or too large";
    struct stat original {};
    if (stat(files.settings, &original) == 0 && read_file(files.settings, stored, sizeof stored)) {
        result = "not done: copy not written";
        int fd = mkstemp(copy);
        std::FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
        if (out != nullptr) {
            bool complete = write_restored(out, factory, stored, files.keep);
            complete = std::fflush(out) == 0 && complete;
            complete = fchmod(fd, original.st_mode & 07777) == 0 && complete;
            // On storage before it takes the file's place, and the rename synced in its folder.
            complete = fsync(fd) == 0 && complete;
            complete = std::fclose(out) == 0 && complete;
            if (complete && std::rename(copy, files.settings) == 0) {
                fsync(folder);
                result = nullptr;
            } else {
                unlink(copy);
            }
        } else if (fd >= 0) {
            close(fd);
            unlink(copy);
        }
    }
    close(folder);
    return result;
}

// The live settings, as the daemon holds them now.
char live_text[kFileRoom];

// Writes the live settings to a copy beside the file and renames it over, so that a reader never
// sees half of them.
void write_live(const char *path) {
    char copy[kPathRoom];
    if (std::snprintf(copy, sizeof copy, "%s%s", path, kCopySuffix) >=
        static_cast<int>(sizeof copy))
        return;
    int fd = mkstemp(copy);
    if (fd < 0)
        return;
    std::size_t length = std::strlen(live_text);
    bool complete = write(fd, live_text, length) == static_cast<ssize_t>(length);
    complete = fchmod(fd, 0644) == 0 && complete;
    complete = close(fd) == 0 && complete;
    if (!complete || std::rename(copy, path) != 0)
        unlink(copy);
}

// The settings file taken up whole, as on a reload.
void take_up_settings(const reset_files &files) {
    if (files.live == nullptr)
        return;
    if (!read_file(files.settings, live_text, sizeof live_text))
        live_text[0] = '\0';
    write_live(files.live);
}

// A preview's KEY=value pairs over the live settings; a key the settings lack is no picture
// setting and is left out.
void take_preview(const reset_files &files, const char *pairs, std::size_t length) {
    if (files.live == nullptr)
        return;
    static char updated[kFileRoom];
    for (std::size_t at = 0; at < length;) {
        const char *pair = pairs + at;
        const char *comma = static_cast<const char *>(std::memchr(pair, ',', length - at));
        std::size_t pair_length =
            comma != nullptr ? static_cast<std::size_t>(comma - pair) : length - at;
        at += pair_length + 1;
        const char *equals = static_cast<const char *>(std::memchr(pair, '=', pair_length));
        if (equals == nullptr || equals == pair)
            continue;
        char key[kPathRoom];
        std::snprintf(key, sizeof key, "%.*s", static_cast<int>(equals - pair), pair);
        const char *old = nullptr;
        std::size_t old_length = 0;
        if (!find_value(live_text, key, &old, &old_length))
            continue;
        int value_length = static_cast<int>(pair + pair_length - equals - 1);
        int written =
            std::snprintf(updated, sizeof updated, "%.*s%.*s%s", static_cast<int>(old - live_text),
                          live_text, value_length, equals + 1, old + old_length);
        if (written > 0 && static_cast<std::size_t>(written) < sizeof updated)
            std::memcpy(live_text, updated, static_cast<std::size_t>(written) + 1);
    }
    write_live(files.live);
}

bool ends_with(const char *text, std::size_t length, const char *end) {
    std::size_t end_length = std::strlen(end);
    return length >= end_length && std::memcmp(text + length - end_length, end, end_length) == 0;
}

void serve(int connection, const char *reply, bool close_at_once, const reset_files &files) {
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
    if (complete && files.settings != nullptr && files.factory != nullptr &&
        ends_with(line, length - 1, kResetPayload)) {
        const char *failure = restore_factory(files);
        print_timestamp();
        if (failure != nullptr)
            std::printf("[reset: %s %s]\n", files.settings, failure);
        else
            std::printf("[reset: %s restored from %s%s%s]\n", files.settings, files.factory,
                        files.keep != nullptr ? ", kept " : "", files.keep ? files.keep : "");
        take_up_settings(files);
    } else if (complete && files.settings != nullptr &&
               ends_with(line, length - 1, kReloadPayload)) {
        take_up_settings(files);
    } else if (complete && files.settings != nullptr &&
               !ends_with(line, length - 1, kSavePayload) &&
               std::strncmp(line, kMessageStart, sizeof kMessageStart - 1) == 0) {
        take_preview(files, line + sizeof kMessageStart - 1, length - sizeof kMessageStart);
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    const char *reply = nullptr;
    bool close_at_once = false;
    reset_files files;
    bool have_path = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--reply") == 0 && i + 1 < argc) {
            reply = argv[++i];
        } else if (std::strcmp(argv[i], "--close") == 0) {
            close_at_once = true;
        } else if (std::strcmp(argv[i], "--settings") == 0 && i + 1 < argc) {
            files.settings = argv[++i];
        } else if (std::strcmp(argv[i], "--factory") == 0 && i + 1 < argc) {
            files.factory = argv[++i];
        } else if (std::strcmp(argv[i], "--keep") == 0 && i + 1 < argc) {
            files.keep = argv[++i];
        } else if (std::strcmp(argv[i], "--live") == 0 && i + 1 < argc) {
            files.live = argv[++i];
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

    if ((files.settings == nullptr) != (files.factory == nullptr) ||
        (files.keep != nullptr && files.settings == nullptr) ||
        (files.live != nullptr && files.settings == nullptr)) {
        usage(stderr);
        return 2;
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
    take_up_settings(files);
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
        serve(connection, reply, close_at_once, files);
        close(connection);
    }
}
