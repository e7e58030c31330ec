// Development stand-in for the reader of the luminance queue: takes the luminance messages (type
// 9281629) from the System V queue with key 9281616, or the key of --key, and prints each one's
// data bytes on a line of its own. The queue is created when it does not exist yet, as the
// sender would.
//   lumin_reader [--key N]      (N decimal, or hex with 0x)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "msg_util.h"
#include "light_sensor.h"

namespace {

// Far more than the 16 data bytes of a luminance message, so that a message of a wrong size is
// shown as it is rather than refused by the receive.
constexpr std::size_t kDataRoom = 256;

struct message_record {
    long type;
    unsigned char data[kDataRoom];
};

void usage(std::FILE *to) {
    std::fprintf(to, "usage: lumin_reader [--key N]\n"
                     "  --key N  queue key (default 9281616; decimal, or hex with 0x)\n");
}

bool parse_key(const char *text, key_t *key) {
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || value != static_cast<key_t>(value))
        return false;
    *key = static_cast<key_t>(value);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    key_t key = kLuminanceQueueKey;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--key") == 0 && i + 1 < argc && parse_key(argv[i + 1], &key)) {
            ++i;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }

    int queue = Msg_Init(key);
    if (queue < 0) {
        std::fprintf(stderr, "lumin_reader: cannot open queue %d: %s\n", key, std::strerror(errno));
        return 1;
    }
    for (;;) {
        message_record record{};
        int got = Msg_Rsv(queue, kLuminanceMessageType, &record, sizeof record);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "lumin_reader: receive: %s\n", std::strerror(errno));
            return 1;
        }
        std::printf("type %ld, %d bytes:", record.type, got);
        for (int i = 0; i < got; ++i)
            std::printf(" %02x", record.data[i]);
        std::putchar('\n');
        std::fflush(stdout);
    }
}
