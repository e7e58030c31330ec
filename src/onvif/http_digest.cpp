// The HTTP Digest login (see http_digest.h).
#include "http_digest.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nettle/hmac.h>
#include <nettle/md5.h>
#include <nettle/memops.h>
#include <nettle/sha2.h>

#include "cgi_input.h"
#include "program_folder.h"
#include "text.h"

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kTimeHex = 16;
constexpr std::size_t kMacBytes = 16;
constexpr std::size_t kNonceHex = kTimeHex + 2 * kMacBytes;
constexpr std::size_t kLongestDigestHex = 2 * SHA256_DIGEST_SIZE;
constexpr std::string_view kScheme = "Digest";
// The qop whose digest covers the body too.
constexpr std::string_view kBodyQop = "auth-int";

void to_hex(const std::uint8_t *bytes, std::size_t length, char *out) {
    constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < length; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
}

bool read_key(int fd, std::uint8_t (&key)[kKeyBytes]) {
    struct statx facts {};
    return describe_descriptor(fd, &facts) && facts.stx_size == kKeyBytes &&
           pread(fd, key, kKeyBytes, 0) == static_cast<ssize_t>(kKeyBytes);
}

// The key of the nonces: kDigestKeyName in the program's folder, made whole under another name
// and linked into place the first time, so that no process ever reads half a key.
bool nonce_key(std::uint8_t (&key)[kKeyBytes]) {
    descriptor folder(open_program_folder());
    if (!folder.valid())
        return false;
    int fd = open_program_file(folder.get(), kDigestKeyName, false);
    if (fd < 0 && errno == ENOENT) {
        char fresh[64];
        std::snprintf(fresh, sizeof fresh, "%s.%ld", kDigestKeyName, static_cast<long>(getpid()));
        int out = openat(folder.get(), fresh, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                         kProgramFileMode);
        if (out < 0)
            return false;
        std::uint8_t made[kKeyBytes];
        bool written = getrandom(made, sizeof made, 0) == static_cast<ssize_t>(sizeof made) &&
                       write(out, made, sizeof made) == static_cast<ssize_t>(sizeof made);
        close(out);
        // Another process may have linked its key first; that one is then everyone's.
        if (written)
            linkat(folder.get(), fresh, folder.get(), kDigestKeyName, 0);
        unlinkat(folder.get(), fresh, 0);
        fd = open_program_file(folder.get(), kDigestKeyName, false);
    }
    if (fd < 0)
        return false;
    bool read = read_key(fd, key);
    close(fd);
    return read;
}

// The nonce for the time: its 16 hex digits, then the first kMacBytes of its keyed hash in hex.
void make_nonce(const std::uint8_t (&key)[kKeyBytes], std::uint64_t when, char (&out)[kNonceHex]) {
    std::uint8_t time_bytes[8];
    for (int i = 0; i < 8; ++i)
        time_bytes[i] = static_cast<std::uint8_t>(when >> (56 - 8 * i));
    hmac_sha256_ctx context;
    hmac_sha256_set_key(&context, sizeof key, key);
    hmac_sha256_update(&context, sizeof time_bytes, time_bytes);
    std::uint8_t mac[kMacBytes];
    hmac_sha256_digest(&context, sizeof mac, mac);
    to_hex(time_bytes, sizeof time_bytes, out);
    to_hex(mac, sizeof mac, out + kTimeHex);
}

bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '/' || c == '+' || c == '=';
}

} // namespace

bool parse_fields(std::string_view text, digest_fields &fields) {
    std::size_t at = 0;
    auto skip = [&](bool commas) {
        while (at < text.size() &&
               (text[at] == ' ' || text[at] == '\t' || (commas && text[at] == ',')))
            ++at;
    };
    for (;;) {
        skip(true);
        if (at == text.size())
            return true;
        std::size_t name_at = at;
        while (at < text.size() && is_token_char(text[at]) && text[at] != '=')
            ++at;
        std::string_view name = slice(text, name_at, at - name_at);
        skip(false);
        if (name.empty() || at == text.size() || text[at] != '=')
            return false;
        ++at;
        skip(false);
        std::string_view value;
        if (at < text.size() && text[at] == '"') {
            std::size_t end = text.find('"', at + 1);
            if (end == std::string_view::npos)
                return false;
            value = slice(text, at + 1, end - at - 1);
            if (value.find('\\') != std::string_view::npos)
                return false;
            at = end + 1;
        } else {
            std::size_t value_at = at;
            while (at < text.size() && is_token_char(text[at]))
                ++at;
            value = slice(text, value_at, at - value_at);
        }
        skip(false);
        if (at < text.size() && text[at] != ',')
            return false;
        struct field {
            std::string_view name;
            std::string_view digest_fields::*member;
        };
        static constexpr field kFields[] = {
            {"username", &digest_fields::username}, {"realm", &digest_fields::realm},
            {"nonce", &digest_fields::nonce},       {"uri", &digest_fields::uri},
            {"response", &digest_fields::response}, {"algorithm", &digest_fields::algorithm},
            {"qop", &digest_fields::qop},           {"nc", &digest_fields::nc},
            {"cnonce", &digest_fields::cnonce},
        };
        for (const field &f : kFields) {
            if (name == f.name)
                fields.*f.member = value;
        }
    }
}

namespace {

bool hex_digits(std::string_view text, std::size_t length) {
    if (text.size() != length)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// One of the two hashes, fed pieces and giving lower-case hex.
class digest_hash {
  public:
    explicit digest_hash(bool sha256) : sha256_(sha256) { restart(); }
    void restart() {
        if (sha256_)
            sha256_init(&sha256_context_);
        else
            md5_init(&md5_context_);
    }
    digest_hash &add(std::string_view piece) {
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(piece.data());
        if (sha256_)
            sha256_update(&sha256_context_, piece.size(), bytes);
        else
            md5_update(&md5_context_, piece.size(), bytes);
        return *this;
    }
    std::size_t hex_size() const { return 2 * (sha256_ ? SHA256_DIGEST_SIZE : MD5_DIGEST_SIZE); }
    // The hex of what was added into out (hex_size() bytes); the hash starts again.
    void hex(char *out) {
        std::uint8_t bytes[SHA256_DIGEST_SIZE];
        if (sha256_) {
            sha256_digest(&sha256_context_, SHA256_DIGEST_SIZE, bytes);
            to_hex(bytes, SHA256_DIGEST_SIZE, out);
        } else {
            md5_digest(&md5_context_, MD5_DIGEST_SIZE, bytes);
            to_hex(bytes, MD5_DIGEST_SIZE, out);
        }
        restart();
    }

  private:
    bool sha256_;
    sha256_ctx sha256_context_{};
    md5_ctx md5_context_{};
};

} // namespace

bool digest_offered() {
    return std::string_view(cgi_variable("ONVIF_HTTP_DIGEST", "")) == "on";
}

bool has_digest_header() {
    std::string_view header = trimmed(cgi_variable("HTTP_AUTHORIZATION", ""));
    return header.size() >= kScheme.size() && slice(header, 0, kScheme.size()) == kScheme &&
           (header.size() == kScheme.size() || header[kScheme.size()] == ' ');
}

login_check check_http_digest(std::time_t now, std::string_view body) {
    login_check check{login::absent, {}};
    if (!has_digest_header())
        return check;
    std::string_view header = trimmed(cgi_variable("HTTP_AUTHORIZATION", ""));
    check.result = login::refused;
    digest_fields fields;
    if (header.size() > kMaxAuthorizationBytes ||
        !parse_fields(slice(header, kScheme.size()), fields))
        return check;
    bool sha256 = fields.algorithm == "SHA-256";
    std::string_view uri = cgi_variable("REQUEST_URI", "");
    if ((!sha256 && !fields.algorithm.empty() && fields.algorithm != "MD5") ||
        fields.username.empty() || fields.username.size() > kMaxUserBytes ||
        fields.realm != kDigestRealm || (fields.qop != "auth" && fields.qop != kBodyQop) ||
        !hex_digits(fields.nc, 8) || fields.cnonce.empty() ||
        fields.cnonce.size() > kMaxClientNonceBytes || uri.empty() || fields.uri != uri ||
        !hex_digits(fields.nonce, kNonceHex))
        return check;
    digest_hash hash(sha256);
    if (!hex_digits(fields.response, hash.hex_size()))
        return check;

    std::uint8_t key[kKeyBytes];
    if (!nonce_key(key)) {
        // Not the client's fault: the program's folder or key is not its own.
        check.result = login::unavailable;
        return check;
    }
    std::uint64_t when = 0;
    for (char c : slice(fields.nonce, 0, kTimeHex))
        when = when << 4 | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    char expected_nonce[kNonceHex];
    make_nonce(key, when, expected_nonce);
    bool nonce_ours = memeql_sec(expected_nonce, fields.nonce.data(), kNonceHex) != 0;

    // An unknown user costs the same digests as a known one.
    char password[kMaxPasswordBytes + 1] = "-";
    bool known = password_of(fields.username, password, sizeof password);
    char ha1[kLongestDigestHex];
    char ha2[kLongestDigestHex];
    char expected[kLongestDigestHex];
    std::size_t size = hash.hex_size();
    hash.add(fields.username).add(":").add(fields.realm).add(":").add(password).hex(ha1);
    std::memset(password, 0, sizeof password);
    hash.add(cgi_variable("REQUEST_METHOD", "")).add(":").add(fields.uri);
    if (fields.qop == kBodyQop) {
        char body_hex[kLongestDigestHex];
        digest_hash body_hash(sha256);
        body_hash.add(body).hex(body_hex);
        hash.add(":").add({body_hex, size});
    }
    hash.hex(ha2);
    hash.add({ha1, size}).add(":").add(fields.nonce).add(":").add(fields.nc).add(":");
    hash.add(fields.cnonce).add(":").add(fields.qop).add(":").add({ha2, size}).hex(expected);
    bool matches = memeql_sec(expected, fields.response.data(), size) != 0;
    if (!known || !matches || !nonce_ours)
        return check;
    std::int64_t age = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(when);
    if (age < 0 || age > kTimestampWindowSeconds) {
        check.result = login::stale;
        return check;
    }
    // Each count and client nonce once under the nonce as issued.
    std::uint8_t once[8 + 1 + kMaxClientNonceBytes];
    std::size_t length = 0;
    for (std::string_view piece : {fields.nc, std::string_view{":"}, fields.cnonce}) {
        std::memcpy(once + length, piece.data(), piece.size());
        length += piece.size();
    }
    check.result =
        take_login_nonce({once, length, fields.nonce, static_cast<std::time_t>(when)}, now);
    if (check.result == login::accepted) {
        set_user(check, fields.username);
        check.covers_body = fields.qop == kBodyQop;
    }
    return check;
}

std::string_view digest_challenge(char (&buffer)[kChallengeBytes], std::time_t now, bool stale) {
    std::uint8_t key[kKeyBytes];
    if (!nonce_key(key))
        return {};
    char nonce[kNonceHex];
    make_nonce(key, static_cast<std::uint64_t>(now), nonce);
    int length = 0;
    for (const char *algorithm : {"SHA-256", "MD5"}) {
        int wrote =
            std::snprintf(buffer + length, sizeof buffer - static_cast<std::size_t>(length),
                          "WWW-Authenticate: Digest realm=\"%.*s\", qop=\"auth,auth-int\", "
                          "algorithm=%s, nonce=\"%.*s\"%s\r\n",
                          static_cast<int>(kDigestRealm.size()), kDigestRealm.data(), algorithm,
                          static_cast<int>(kNonceHex), nonce, stale ? ", stale=true" : "");
        if (wrote < 0 || static_cast<std::size_t>(length + wrote) >= sizeof buffer)
            return {};
        length += wrote;
    }
    return {buffer, static_cast<std::size_t>(length)};
}
