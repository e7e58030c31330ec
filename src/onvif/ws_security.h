// The login of onvif.cgi: WS-Security UsernameToken with PasswordDigest, checked by the program
// itself against the credentials file.
//
// A token is taken when its Username names a user of kOnvifUsersFile, its Password (type
// PasswordDigest) is Base64(SHA-1(nonce + Created + password)), its Created lies within
// kTimestampWindowSeconds of the camera's clock either way, and its nonce with that Created text
// (as sent, to the fraction) has not been taken while its Created could pass (nonce_store.h).
// Password text, a token without nonce or Created and a nonce over kMaxNonceBytes are refused.
//
// Only a token whose digest is right takes a record of the nonce store, so only a user who knows
// a password can fill it.
//
// Digests and Base64 come from nettle; digests are compared in constant time.
#pragma once

#include <cstddef>
#include <ctime>

#include "login_store.h"
#include "soap_envelope.h"

inline constexpr std::size_t kMaxNonceBytes = 64;

inline constexpr std::string_view kWsseNamespace =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr std::string_view kWsuNamespace =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";

// Whether the request has a UsernameToken at all (a login to check).
bool has_username_token(const soap_document &request);
// Checks the request's UsernameToken at the time now.
login_check check_username_token(const soap_document &request, std::time_t now);

// An xs:dateTime as a token's Created holds it, into when: YYYY-MM-DDThh:mm:ss (24:00:00 the end
// of the day), a fraction, and Z or an offset (none is taken as UTC). false when it is none.
bool parse_created(std::string_view text, std::time_t &when);

// Whether the header's Security block is the one this program processes (for mustUnderstand).
bool is_security_header(const xml_element &block);
