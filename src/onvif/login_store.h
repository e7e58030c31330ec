// What both logins of onvif.cgi (WS-Security's UsernameToken and HTTP Digest) check against: the
// credentials file, and the outcome of a check.
//
// The credentials file holds one user a line, "USER:PASSWORD" (the password is needed whole for
// either digest); lines starting with '#' are comments. tools/web-password --onvif writes it,
// mode 0600. It is opened without following a link or waiting on a FIFO, and believed only as a
// regular file of root or the program's user that no one else can write. The once-only values
// taken are nonce_store's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "nonce_store.h"

inline constexpr char kOnvifUsersFile[] = "/sysconf/onvif.users";
inline constexpr std::size_t kMaxUserBytes = 64;
inline constexpr std::size_t kMaxPasswordBytes = 128;
// The credentials file is read whole: a few users.
inline constexpr std::size_t kMaxUsersFileBytes = 4096;

enum class login {
    absent,     // no credentials of this kind in the request
    accepted,   // user holds the user's name
    refused,    // wrong user or password, credentials of the wrong form, no credentials file
    stale,      // a time outside the window
    replayed,   // the once-only value was taken before
    store_full, // no room to keep the value: the camera cannot keep up
    no_room,    // the nonce store cannot be made: /tmp is full
    unavailable // the nonce store cannot be used
};

struct login_check {
    login result;
    char user[kMaxUserBytes + 1];
    // An accepted login whose digest covers the request's body (HTTP Digest, qop auth-int).
    bool covers_body = false;
};

// The password of the user in kOnvifUsersFile, NUL-ended in room bytes; false when the file cannot
// be read or does not name the user.
bool password_of(std::string_view user, char *password, std::size_t room);
// The login taken into the nonce store: accepted, replayed, store_full, no_room or unavailable.
login take_login_nonce(const login_token &token, std::time_t now);
// The login's user copied into check.user (at most kMaxUserBytes long).
void set_user(login_check &check, std::string_view user);
