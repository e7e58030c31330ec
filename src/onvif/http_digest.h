// HTTP Digest login of onvif.cgi (qop auth or auth-int, SHA-256 or MD5), for a web server that
// passes the request's Authorization header to the program as HTTP_AUTHORIZATION (lighttpd does
// when it does no login of its own on the path; busybox httpd never does).
//
// The server's configuration says that it passes the header by setting ONVIF_HTTP_DIGEST=on for
// the program: only then does a request without any credentials get 401 with the challenges
// (SHA-256 first, then MD5) instead of a WS-Security refusal, and does the Device service say it
// takes HTTP Digest. A Digest header that reaches the program is checked either way.
//
// The challenge's nonce is the time it was made and a keyed hash of that time (HMAC-SHA-256 under
// kDigestKeyName in the program's folder, 32 random bytes the first request makes, kept until the
// camera restarts): the
// program keeps no list of the nonces it gave. A nonce older than kTimestampWindowSeconds is stale
// (a new challenge says so); each nonce, count and client nonce are taken once through
// login_store's nonce store. The uri must be the request's own, the realm kDigestRealm; a wrong
// user costs the same digests as a right one, and the response is compared in constant time. With
// qop auth-int the digest covers the request's body too, so that a login seen on the network
// path cannot carry another body.
#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

#include "login_store.h"

inline constexpr char kDigestKeyName[] = "digest-key";
inline constexpr std::string_view kDigestRealm = "ONVIF";
inline constexpr std::size_t kMaxAuthorizationBytes = 2048;
inline constexpr std::size_t kMaxClientNonceBytes = 64;
// Both challenges with their header names and line ends.
inline constexpr std::size_t kChallengeBytes = 512;

// The parameters of a Digest header that the check reads; the others are passed over.
struct digest_fields {
    std::string_view username, realm, nonce, uri, response, algorithm, qop, nc, cnonce;
};
// The name=value and name="value" pairs after the scheme, commas between, into fields; false when
// malformed (a quoted value with an escape is refused: no field this login reads needs one).
bool parse_fields(std::string_view text, digest_fields &fields);

// ONVIF_HTTP_DIGEST=on: the server passes the Authorization header.
bool digest_offered();
// Whether the request's Authorization header is a Digest one (a login to check).
bool has_digest_header();
// The request's Authorization header is a Digest one; absent when there is none. body: the
// request's body, for auth-int.
login_check check_http_digest(std::time_t now, std::string_view body);
// The WWW-Authenticate lines of a 401 into buffer, each ended by CR LF; stale when the refused
// nonce was right but too old. The text written, empty when the key cannot be had.
std::string_view digest_challenge(char (&buffer)[kChallengeBytes], std::time_t now, bool stale);
