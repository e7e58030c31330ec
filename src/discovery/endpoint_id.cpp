// Endpoint and message UUIDs (see endpoint_id.h).
#include "endpoint_id.h"

#include <cstdio>
#include <cstring>

#include <nettle/sha1.h>
#include <sys/random.h>

namespace {

constexpr std::size_t kUuidBytes = 16;
// This program's namespace for the UUIDs it derives (itself a random UUID, fixed for ever).
constexpr std::uint8_t kHardwareNamespace[kUuidBytes] = {
    0x3b, 0x8e, 0x51, 0x0c, 0x6d, 0x2f, 0x4a, 0x97, 0xb1, 0x54, 0x0e, 0xc8, 0x72, 0x19, 0xd6, 0xa3};

void format(std::uint8_t *bytes, unsigned version, char *text) {
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | (version << 4));
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    std::snprintf(text, kUuidTextBytes,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
}

} // namespace

void derived_uuid(const std::uint8_t *hardware, std::size_t length, char *text) {
    sha1_ctx context;
    sha1_init(&context);
    sha1_update(&context, kUuidBytes, kHardwareNamespace);
    sha1_update(&context, length, hardware);
    std::uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_digest(&context, sizeof digest, digest);
    format(digest, 5, text);
}

bool random_uuid(char *text) {
    std::uint8_t bytes[kUuidBytes];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        return false;
    format(bytes, 4, text);
    return true;
}
