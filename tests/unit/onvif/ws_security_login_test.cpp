// The UsernameToken login at chosen times of the camera's clock, against a users file at its fixed
// path in the private /sysconf of tests/unit/run-sandboxed: a token is refused when replayed at
// either edge of its Created window and after the clock steps back.
#include "ws_security.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nettle/base64.h>
#include <nettle/sha1.h>

#include "program_folder.h"
#include "sandbox_support.h"

namespace {

constexpr char kPassword[] = "a long password";
constexpr long kWindow = kTimestampWindowSeconds;

class SandboxedUsernameToken : public unit::Sandboxed {
  protected:
    void SetUp() override {
        unit::Sandboxed::SetUp();
        // Outside the sandbox the fixed paths are the machine's own: touch none of them.
        if (IsSkipped())
            return;
        std::filesystem::remove_all(kProgramFolder);
        std::string users = std::string("admin:") + kPassword + "\n";
        int fd = open(kOnvifUsersFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, users.data(), users.size()), static_cast<ssize_t>(users.size()));
        fchmod(fd, 0600);
        close(fd);
    }
};

std::string base64(const std::uint8_t *bytes, std::size_t length) {
    std::string text(BASE64_ENCODE_RAW_LENGTH(length), '\0');
    base64_encode_raw(text.data(), length, bytes);
    return text;
}

std::string iso_time(std::time_t when) {
    char text[32];
    std::tm parts{};
    gmtime_r(&when, &parts);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// A request whose token has this nonce and Created (its text unless given).
std::string request_of(const std::string &nonce, std::time_t created, std::string when = {}) {
    if (when.empty())
        when = iso_time(created);
    std::string material = nonce + when + kPassword;
    std::uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_ctx context;
    sha1_init(&context);
    sha1_update(&context, material.size(), reinterpret_cast<const std::uint8_t *>(material.data()));
    sha1_digest(&context, sizeof digest, digest);
    return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header>"
           "<w:Security xmlns:w=\"" +
           std::string(kWsseNamespace) + "\" xmlns:u=\"" + std::string(kWsuNamespace) +
           "\"><w:UsernameToken><w:Username>admin</w:Username>"
           "<w:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">" +
           base64(digest, sizeof digest) + "</w:Password><w:Nonce>" +
           base64(reinterpret_cast<const std::uint8_t *>(nonce.data()), nonce.size()) +
           "</w:Nonce><u:Created>" + when +
           "</u:Created></w:UsernameToken></w:Security></s:Header><s:Body>"
           "<GetStatus xmlns=\"http://www.onvif.org/ver20/imaging/wsdl\"/></s:Body></s:Envelope>";
}

login check_at(const std::string &request, std::time_t now) {
    auto document = std::make_unique<soap_document>();
    EXPECT_EQ(document->decode(request), decode_error::none);
    return check_username_token(*document, now).result;
}

TEST_F(SandboxedUsernameToken, AReplayIsRefusedWheneverItsCreatedCouldPass) {
    const std::time_t t = 1'800'000'000;
    const std::string ahead = request_of("nonce ahead", t + kWindow);
    const std::string behind = request_of("nonce behind", t - kWindow);
    const std::string now = request_of("nonce now", t);
    struct step {
        const char *what;
        const std::string &request;
        std::time_t at;
        login expected;
    };
    const step steps[] = {
        {"Created at the window's far edge", ahead, t, login::accepted},
        {"replayed when the clock reaches its other edge", ahead, t + 2 * kWindow, login::replayed},
        {"past the window", ahead, t + 2 * kWindow + 1, login::stale},
        {"Created at the window's near edge", behind, t, login::accepted},
        {"replayed at once", behind, t, login::replayed},
        {"Created now", now, t, login::accepted},
        {"replayed after the clock stepped back", now, t - kWindow, login::replayed},
        {"refused as stale once the step is larger", now, t - kWindow - 1, login::stale},
    };
    for (const step &s : steps)
        EXPECT_EQ(check_at(s.request, s.at), s.expected) << s.what;
}

TEST_F(SandboxedUsernameToken, OneNonceWithAnotherCreatedIsAnotherLogin) {
    // A client that reuses its nonce for each command, with Created to the millisecond.
    const std::time_t t = 1'800'000'000; // 2027-01-15T08:00:00Z
    struct row {
        const char *what;
        const char *created;
        std::time_t when;
    };
    const row rows[] = {
        {"first", "2027-01-15T08:00:00.117Z", t},
        {"1 ms later", "2027-01-15T08:00:00.118Z", t},
        {"7 ms later", "2027-01-15T08:00:00.124Z", t},
        {"1 s later", "2027-01-15T08:00:01.117Z", t + 1},
    };
    for (const row &r : rows)
        EXPECT_EQ(check_at(request_of("reused", r.when, r.created), t), login::accepted) << r.what;
    for (const row &r : rows)
        EXPECT_EQ(check_at(request_of("reused", r.when, r.created), t), login::replayed) << r.what;
}

} // namespace
