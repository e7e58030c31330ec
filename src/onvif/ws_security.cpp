// The UsernameToken login (see ws_security.h).
#include "ws_security.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

#include <nettle/base64.h>
#include <nettle/memops.h>
#include <nettle/sha1.h>

#include "text.h"

namespace {

constexpr std::string_view kDigestType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"
    "#PasswordDigest";
constexpr std::string_view kBase64Encoding =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0"
    "#Base64Binary";
// Base64 text into bytes; false when it is not Base64 or does not fit.
bool decode_base64(std::string_view text, std::uint8_t *out, std::size_t room,
                   std::size_t &length) {
    // The macro gives an upper bound that ignores padding, and the room is checked against it
    // before anything is decoded. A SHA-1 digest of 20 bytes is 28 characters of Base64, for which
    // the bound is 21, so a buffer of exactly 20 would be refused.
    if (BASE64_DECODE_LENGTH(text.size()) > room)
        return false;
    base64_decode_ctx context;
    base64_decode_init(&context);
    // Holds the room on the way in and the number of decoded bytes on the way out.
    length = room;
    return base64_decode_update(&context, &length, out, text.size(), text.data()) == 1 &&
           base64_decode_final(&context) == 1;
}

// Gives -1 for a missing or non-digit character, which the range checks of parse_created then
// reject.
int two_digits(std::string_view text, std::size_t at) {
    if (at + 2 > text.size() || text[at] < '0' || text[at] > '9' || text[at + 1] < '0' ||
        text[at + 1] > '9')
        return -1;
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

// Days from 1970-01-01 to the first of the month in the proleptic Gregorian calendar: timegm's
// count, without its time zone machinery, which costs more than the rest of the login.
std::int64_t days_to_month(std::int64_t year, int month) {
    constexpr int kDaysBeforeMarchMonth[12] = {306, 337, 0,   31,  61,  92,
                                               122, 153, 184, 214, 245, 275};
    // Years counted from March, so that a leap day ends its year.
    if (month <= 2)
        --year;
    std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    std::int64_t year_of_era = year - era * 400;
    std::int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + kDaysBeforeMarchMonth[month - 1];
    constexpr std::int64_t kDaysBeforeUnixEpoch = 719468; // from 0000-03-01
    return era * 146097 + day_of_era - kDaysBeforeUnixEpoch;
}

} // namespace

bool parse_created(std::string_view text, std::time_t &when) {
    int century = two_digits(text, 0);
    int year = two_digits(text, 2);
    int month = two_digits(text, 5);
    int day = two_digits(text, 8);
    int hour = two_digits(text, 11);
    int minute = two_digits(text, 14);
    int second = two_digits(text, 17);
    // 24:00:00 is the day's end, the next day's 00:00:00.
    bool day_end = hour == 24 && minute == 0 && second == 0;
    if (century < 0 || year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 ||
        (hour > 23 && !day_end) || minute < 0 || minute > 59 || second < 0 || second > 60 ||
        text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
        return false;
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        ++at;
        std::size_t digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            if (day_end && text[at] != '0')
                return false;
            ++at, ++digits;
        }
        if (digits == 0)
            return false;
    }
    long offset = 0;
    if (at < text.size() && text[at] == 'Z') {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int offset_hours = two_digits(text, at + 1);
        int offset_minutes = two_digits(text, at + 4);
        // The widest offset is 14:00.
        if (offset_hours < 0 || offset_hours > 14 || offset_minutes < 0 || offset_minutes > 59 ||
            (offset_hours == 14 && offset_minutes != 0) || at + 3 >= text.size() ||
            text[at + 3] != ':')
            return false;
        offset = (offset_hours * 60L + offset_minutes) * 60L * (text[at] == '+' ? 1 : -1);
        at += 6;
    }
    if (at != text.size())
        return false;
    // A day past the month's end, hour 24 and second 60 run on into what follows, as in timegm.
    std::int64_t days = days_to_month(century * 100 + year, month) + day - 1;
    std::int64_t seconds = ((days * 24 + hour) * 60 + minute) * 60 + second - offset;
    // A time the camera's clock cannot hold (a 32-bit time_t ends in 2038) is none it could take.
    if (seconds < std::numeric_limits<std::time_t>::min() ||
        seconds > std::numeric_limits<std::time_t>::max())
        return false;
    when = static_cast<std::time_t>(seconds);
    return true;
}

namespace {

std::string_view text_of(const soap_document &request, std::size_t element) {
    // A missing element reads as empty text, so an absent Username fails the same test as a blank
    // one.
    return element == kNoElement ? std::string_view{} : trimmed(request.at(element).text);
}

} // namespace

bool is_security_header(const xml_element &block) {
    return block.ns == kWsseNamespace && block.name == "Security";
}

bool has_username_token(const soap_document &request) {
    std::size_t security = request.child(request.header(), kWsseNamespace, "Security");
    return request.child(security, kWsseNamespace, "UsernameToken") != kNoElement;
}

login_check check_username_token(const soap_document &request, std::time_t now) {
    login_check check{login::absent, {}};
    std::size_t security = request.child(request.header(), kWsseNamespace, "Security");
    std::size_t token = request.child(security, kWsseNamespace, "UsernameToken");
    if (token == kNoElement)
        return check;
    check.result = login::refused;
    std::size_t password_at = request.child(token, kWsseNamespace, "Password");
    std::size_t nonce_at = request.child(token, kWsseNamespace, "Nonce");
    std::size_t created_at = request.child(token, kWsuNamespace, "Created");
    std::string_view user = text_of(request, request.child(token, kWsseNamespace, "Username"));
    if (password_at == kNoElement || nonce_at == kNoElement || created_at == kNoElement ||
        user.empty() || user.size() > kMaxUserBytes)
        return check;
    const xml_attribute *type = request.attribute(password_at, "", "Type");
    if (type == nullptr || trimmed(type->value) != kDigestType)
        return check;
    const xml_attribute *encoding = request.attribute(nonce_at, "", "EncodingType");
    if (encoding != nullptr && trimmed(encoding->value) != kBase64Encoding)
        return check;
    std::uint8_t nonce[kMaxNonceBytes];
    std::size_t nonce_length = 0;
    std::uint8_t received[SHA1_DIGEST_SIZE + 2];
    std::size_t received_length = 0;
    std::string_view created = text_of(request, created_at);
    std::time_t created_time = 0;
    if (!decode_base64(text_of(request, nonce_at), nonce, sizeof nonce, nonce_length) ||
        nonce_length == 0 ||
        !decode_base64(text_of(request, password_at), received, sizeof received, received_length) ||
        received_length != SHA1_DIGEST_SIZE || !parse_created(created, created_time))
        return check;

    // An unknown user costs the same digest as a known one.
    char password[kMaxPasswordBytes + 1] = "-";
    bool known = password_of(user, password, sizeof password);
    std::uint8_t expected[SHA1_DIGEST_SIZE];
    sha1_ctx context;
    sha1_init(&context);
    sha1_update(&context, nonce_length, nonce);
    sha1_update(&context, created.size(), reinterpret_cast<const std::uint8_t *>(created.data()));
    sha1_update(&context, std::strlen(password), reinterpret_cast<const std::uint8_t *>(password));
    sha1_digest(&context, sizeof expected, expected);
    std::memset(password, 0, sizeof password);
    bool matches = memeql_sec(expected, received, sizeof expected) != 0;
    if (!known || !matches)
        return check;
    long skew = static_cast<long>(now - created_time);
    if (skew > kTimestampWindowSeconds || skew < -kTimestampWindowSeconds) {
        check.result = login::stale;
        return check;
    }
    check.result = take_login_nonce({nonce, nonce_length, created, created_time}, now);
    if (check.result == login::accepted)
        set_user(check, user);
    return check;
}
