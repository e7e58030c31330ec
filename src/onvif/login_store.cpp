// The credentials file and the nonce store (see login_store.h).
#include "login_store.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nettle/sha1.h>

#include "descriptor.h"
#include "text.h"

namespace {

constexpr long kNonceLifetimeSeconds = 2 * kTimestampWindowSeconds;

struct nonce_record {
    std::int64_t taken; // 0: a free slot
    std::uint8_t hash[SHA1_DIGEST_SIZE];
};

} // namespace

bool password_of(std::string_view user, char *password, std::size_t room) {
    descriptor file(open(kOnvifUsersFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0)
        return false;
    char text[kMaxUsersFileBytes + 1];
    std::size_t length = 0;
    while (length < sizeof text) {
        ssize_t got = read(file.get(), text + length, sizeof text - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        length += static_cast<std::size_t>(got);
    }
    if (length > kMaxUsersFileBytes)
        return false;
    std::string_view rest{text, length};
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = slice(rest, 0, end);
        rest = end == std::string_view::npos ? std::string_view{} : slice(rest, end + 1);
        if (!line.empty() && line.back() == '\r')
            line = slice(line, 0, line.size() - 1);
        std::size_t colon = line.find(':');
        if (line.empty() || line[0] == '#' || colon == std::string_view::npos)
            continue;
        if (slice(line, 0, colon) != user)
            continue;
        std::string_view secret = slice(line, colon + 1);
        if (secret.empty() || secret.size() >= room)
            return false;
        std::memcpy(password, secret.data(), secret.size());
        password[secret.size()] = '\0';
        return true;
    }
    return false;
}

login take_nonce(const std::uint8_t *value, std::size_t length, std::time_t now) {
    descriptor store(open(kNonceStore, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (store.get() < 0)
        return login::refused;
    struct stat facts {};
    if (fstat(store.get(), &facts) != 0 || !S_ISREG(facts.st_mode) || facts.st_uid != geteuid())
        return login::refused;
    while (flock(store.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return login::refused;
    }
    static nonce_record records[kNonceSlots];
    std::memset(records, 0, sizeof records);
    ssize_t got = pread(store.get(), records, sizeof records, 0);
    if (got < 0)
        return login::refused;
    std::uint8_t hash[SHA1_DIGEST_SIZE];
    sha1_ctx context;
    sha1_init(&context);
    sha1_update(&context, length, value);
    sha1_digest(&context, sizeof hash, hash);
    std::size_t free_slot = kNonceSlots;
    for (std::size_t i = 0; i < kNonceSlots; ++i) {
        bool live = records[i].taken != 0 && now - records[i].taken < kNonceLifetimeSeconds &&
                    records[i].taken <= now;
        if (live && std::memcmp(records[i].hash, hash, sizeof hash) == 0)
            return login::replayed;
        if (!live && free_slot == kNonceSlots)
            free_slot = i;
    }
    if (free_slot == kNonceSlots)
        return login::store_full;
    nonce_record record{};
    record.taken = now;
    std::memcpy(record.hash, hash, sizeof hash);
    off_t at = static_cast<off_t>(free_slot * sizeof record);
    if (pwrite(store.get(), &record, sizeof record, at) != static_cast<ssize_t>(sizeof record))
        return login::refused;
    return login::accepted;
}

void set_user(login_check &check, std::string_view user) {
    std::size_t length = user.size() < kMaxUserBytes ? user.size() : kMaxUserBytes;
    std::memcpy(check.user, user.data(), length);
    check.user[length] = '\0';
}
