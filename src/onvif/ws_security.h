// The login of onvif.cgi: WS-Security UsernameToken with PasswordDigest, checked by the program
// itself against the credentials file.
//
// A token is taken when its Username names a user of kOnvifUsersFile, its Password (type
// PasswordDigest) is Base64(SHA-1(nonce + Created + password)), its Created lies within
// kTimestampWindowSeconds of the camera's clock either way, and its nonce has not been taken in
// the last 2 * kTimestampWindowSeconds (so never twice while its Created could pass). Password
// text, a token without nonce or Created and a nonce over kMaxNonceBytes are refused.
//
// The nonces taken live in kNonceStore, a file of kNonceSlots fixed records shared by every
// process of the program: each check locks it, looks for the nonce, and takes a free slot, all
// under one exclusive lock, so that two requests with the same nonce cannot both pass. Only a
// token whose digest is right takes a slot, so only a user who knows a password can fill it; a
// full store refuses logins until its oldest records expire. The store is not followed through a
// link and must be the program's own file.
//
// Digests and Base64 come from nettle; digests are compared in constant time.
#pragma once

#include <cstddef>
#include <ctime>

#include "soap_envelope.h"

// One user a line, "USER:PASSWORD" (the password is needed whole for the token's digest); lines
// starting with '#' are comments. tools/onvif-password writes it, mode 0600.
inline constexpr char kOnvifUsersFile[] = "/sysconf/onvif.users";
inline constexpr char kNonceStore[] = "/tmp/onvif-nonces";
inline constexpr long kTimestampWindowSeconds = 300;
inline constexpr std::size_t kNonceSlots = 512;
inline constexpr std::size_t kMaxNonceBytes = 64;
inline constexpr std::size_t kMaxUserBytes = 64;
inline constexpr std::size_t kMaxPasswordBytes = 128;
// The credentials file is read whole: a few users.
inline constexpr std::size_t kMaxUsersFileBytes = 4096;

inline constexpr std::string_view kWsseNamespace =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr std::string_view kWsuNamespace =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";

enum class login {
    absent,    // no Security header with a UsernameToken
    accepted,  // user holds the user's name
    refused,   // wrong user or password, a token of the wrong form, no credentials file
    stale,     // Created outside the window
    replayed,  // the nonce was taken before
    store_full // no free slot for the nonce
};

struct login_check {
    login result;
    char user[kMaxUserBytes + 1];
};

// Checks the request's UsernameToken at the time now.
login_check check_username_token(const soap_document &request, std::time_t now);

// Whether the header's Security block is the one this program processes (for mustUnderstand).
bool is_security_header(const xml_element &block);
