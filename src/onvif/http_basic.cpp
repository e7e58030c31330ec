// HTTP Basic login (see http_basic.h).
#include "http_basic.h"

#include <cstdint>
#include <cstring>

#include <nettle/base64.h>
#include <nettle/memops.h>

#include "cgi_input.h"
#include "text.h"

namespace {

constexpr std::string_view kScheme = "Basic";
// USER:PASSWORD at their longest, in Base64.
constexpr std::size_t kMaxCredentialBytes = kMaxUserBytes + 1 + kMaxPasswordBytes;
constexpr std::size_t kMaxEncodedBytes = (kMaxCredentialBytes + 2) / 3 * 4;

std::string_view header() {
    return trimmed(cgi_variable("HTTP_AUTHORIZATION", ""));
}

} // namespace

bool has_basic_header() {
    std::string_view text = header();
    return text.size() > kScheme.size() &&
           compare_ignoring_case(slice(text, 0, kScheme.size()), kScheme) == 0 &&
           text[kScheme.size()] == ' ';
}

login_check check_http_basic() {
    login_check check{login::absent, {}};
    if (!has_basic_header())
        return check;
    check.result = login::refused;
    std::string_view encoded = trimmed(slice(header(), kScheme.size()));
    if (encoded.empty() || encoded.size() > kMaxEncodedBytes)
        return check;
    std::uint8_t decoded[BASE64_DECODE_LENGTH(kMaxEncodedBytes)];
    std::size_t length = sizeof decoded;
    base64_decode_ctx context;
    base64_decode_init(&context);
    if (base64_decode_update(&context, &length, decoded, encoded.size(), encoded.data()) != 1 ||
        base64_decode_final(&context) != 1)
        return check;
    std::string_view pair{reinterpret_cast<const char *>(decoded), length};
    std::size_t colon = pair.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > kMaxUserBytes)
        return check;
    std::string_view user = slice(pair, 0, colon);
    std::string_view given = slice(pair, colon + 1);
    // An unknown user is compared with a password no one has, as long as a known one's.
    char password[kMaxPasswordBytes + 1] = "";
    bool known = password_of(user, password, sizeof password);
    std::size_t stored = std::strlen(password);
    char padded[kMaxPasswordBytes + 1] = {};
    std::memcpy(padded, given.data(),
                given.size() < kMaxPasswordBytes ? given.size() : kMaxPasswordBytes);
    bool matches = memeql_sec(padded, password, sizeof padded) != 0 && given.size() == stored;
    std::memset(password, 0, sizeof password);
    std::memset(padded, 0, sizeof padded);
    std::memset(decoded, 0, sizeof decoded);
    if (known && matches) {
        check.result = login::accepted;
        set_user(check, user);
    }
    return check;
}
