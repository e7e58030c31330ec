// The credentials file (see login_store.h).
#include "login_store.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "descriptor.h"
#include "program_folder.h"
#include "text.h"
#include "trusted_users.h"

bool password_of(std::string_view user, char *password, std::size_t room) {
    descriptor file(open(kOnvifUsersFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file.valid() || !is_sole_writer_file(file.get(), is_program_user))
        return false;
    char text[kMaxUsersFileBytes + 1];
    ssize_t got = read_up_to(file.get(), text, sizeof text);
    if (got < 0)
        return false;
    std::size_t length = static_cast<std::size_t>(got);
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

login take_login_nonce(const login_token &token, std::time_t now) {
    switch (take_nonce(token, now)) {
    case nonce_take::fresh:
        return login::accepted;
    case nonce_take::replayed:
        return login::replayed;
    case nonce_take::full:
        return login::store_full;
    case nonce_take::no_room:
        return login::no_room;
    case nonce_take::unavailable:
        break;
    }
    return login::unavailable;
}

void set_user(login_check &check, std::string_view user) {
    std::size_t length = user.size() < kMaxUserBytes ? user.size() : kMaxUserBytes;
    std::memcpy(check.user, user.data(), length);
    check.user[length] = '\0';
}
