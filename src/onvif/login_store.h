// What both logins of onvif.cgi (WS-Security's UsernameToken and HTTP Digest) check against: the
// credentials file, and the store of the once-only values (nonces) already taken.
//
// The credentials file holds one user a line, "USER:PASSWORD" (the password is needed whole for
// either digest); lines starting with '#' are comments. tools/web-password --onvif writes it,
// mode 0600.
//
// The values taken live in kNonceStore, a file of kNonceSlots fixed records shared by every
// process of the program: each take locks it, looks for the value, and takes a free slot, all
// under one exclusive lock, so that two requests with the same value cannot both pass. A record
// lives 2 * kTimestampWindowSeconds, longer than any value it holds can be accepted; a full store
// refuses logins until its oldest records expire. The store is not followed through a link and
// must be the program's own file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

inline constexpr char kOnvifUsersFile[] = "/sysconf/onvif.users";
inline constexpr char kNonceStore[] = "/tmp/onvif-nonces";
inline constexpr long kTimestampWindowSeconds = 300;
inline constexpr std::size_t kNonceSlots = 512;
inline constexpr std::size_t kMaxUserBytes = 64;
inline constexpr std::size_t kMaxPasswordBytes = 128;
// The credentials file is read whole: a few users.
inline constexpr std::size_t kMaxUsersFileBytes = 4096;

enum class login {
    absent,    // no credentials of this kind in the request
    accepted,  // user holds the user's name
    refused,   // wrong user or password, credentials of the wrong form, no credentials file
    stale,     // a time outside the window
    replayed,  // the once-only value was taken before
    store_full // no free slot for the value
};

struct login_check {
    login result;
    char user[kMaxUserBytes + 1];
};

// The password of the user in kOnvifUsersFile, NUL-ended in room bytes; false when the file cannot
// be read or does not name the user.
bool password_of(std::string_view user, char *password, std::size_t room);
// Takes the value into the store unless it is there: accepted, replayed, store_full or refused
// (the store cannot be used).
login take_nonce(const std::uint8_t *value, std::size_t length, std::time_t now);
// The login's user copied into check.user (at most kMaxUserBytes long).
void set_user(login_check &check, std::string_view user);
