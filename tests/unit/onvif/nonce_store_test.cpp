// The nonce store at its fixed path, in the private /tmp of tests/unit/run-sandboxed: which takes
// are fresh, replays, expired and full, and what becomes of a store that is not the program's
// own or not a store at all.
#include "nonce_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "program_folder.h"
#include "sandbox_support.h"

namespace {

constexpr std::time_t kNow = 1'800'000'000;
constexpr long kWindow = kTimestampWindowSeconds;
const std::string kStore = std::string(kProgramFolder) + "/" + kNonceStoreName;

class SandboxedNonceStore : public unit::Sandboxed {
  protected:
    void SetUp() override {
        unit::Sandboxed::SetUp();
        std::filesystem::remove_all(kProgramFolder);
    }
};

nonce_take take(const std::string &value, std::time_t created, std::time_t now) {
    return take_nonce(reinterpret_cast<const std::uint8_t *>(value.data()), value.size(), created,
                      now);
}

struct step {
    const char *what;
    const char *value;
    std::time_t created;
    std::time_t now;
    nonce_take expected;
};

TEST_F(SandboxedNonceStore, ARecordLivesWhileItsCreatedCanPassTheWindow) {
    const step steps[] = {
        {"fresh", "a", kNow, kNow, nonce_take::fresh},
        {"replayed", "a", kNow, kNow, nonce_take::replayed},
        {"the same nonce with another Created is another login", "a", kNow + 1, kNow,
         nonce_take::fresh},
        {"replayed at the window's end", "a", kNow, kNow + kWindow, nonce_take::replayed},
        {"expired once its Created has left the window", "a", kNow, kNow + kWindow + 1,
         nonce_take::fresh},
        {"Created at the window's far edge, taken at once", "edge", kNow + kWindow, kNow,
         nonce_take::fresh},
        {"replayed when the camera's clock reaches the other edge", "edge", kNow + kWindow,
         kNow + 2 * kWindow, nonce_take::replayed},
        {"expired past it", "edge", kNow + kWindow, kNow + 2 * kWindow + 1, nonce_take::fresh},
        {"Created at the window's near edge", "late", kNow - kWindow, kNow, nonce_take::fresh},
        {"expired a second later", "late", kNow - kWindow, kNow + 1, nonce_take::fresh},
        {"taken before the clock stepped back", "step", kNow, kNow, nonce_take::fresh},
        {"a record from the future is live", "step", kNow, kNow - 1000, nonce_take::replayed},
    };
    for (const step &s : steps)
        EXPECT_EQ(take(s.value, s.created, s.now), s.expected) << s.what;
}

TEST_F(SandboxedNonceStore, IsMadeInAFolderOfItsOwnWithTheModesOfItsOwn) {
    umask(0);
    ASSERT_EQ(take("a", kNow, kNow), nonce_take::fresh);
    struct stat folder {
    }, file{};
    ASSERT_EQ(lstat(kProgramFolder, &folder), 0);
    ASSERT_EQ(lstat(kStore.c_str(), &file), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<std::size_t>(file.st_size), 16 + kNonceBuckets * kBucketRecords * 16);
}

TEST_F(SandboxedNonceStore, AFullBucketRefusesUntilItsRecordsExpire) {
    // Distinct values until one's bucket is full: at most every slot of the store.
    std::size_t taken = 0;
    nonce_take last = nonce_take::fresh;
    std::string overflow;
    for (std::size_t i = 0; i <= kNonceBuckets * kBucketRecords && last == nonce_take::fresh; ++i) {
        overflow = "value " + std::to_string(i);
        last = take(overflow, kNow, kNow);
        taken += last == nonce_take::fresh;
    }
    EXPECT_EQ(last, nonce_take::full);
    // Far more than the camera's top rate takes in a lifetime went in first.
    EXPECT_GT(taken, kLiveNonces);
    EXPECT_EQ(take(overflow, kNow, kNow + kWindow + 1), nonce_take::fresh);
}

TEST_F(SandboxedNonceStore, ACorruptedStoreIsRebuilt) {
    ASSERT_EQ(take("a", kNow, kNow), nonce_take::fresh);
    struct stat made {};
    ASSERT_EQ(stat(kStore.c_str(), &made), 0);
    const off_t size = made.st_size;
    struct damage {
        const char *what;
        off_t size;
        unsigned char byte;
        off_t from;
    };
    const damage damages[] = {
        {"cut short", size / 2, 0, size},
        {"too long", size + 16, 0, size},
        {"another header", size, 0x5a, 0},
        {"records that fail their checks", size, 0xff, 16},
    };
    for (const damage &d : damages) {
        int fd = open(kStore.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, d.size), 0);
        std::vector<unsigned char> bytes(
            static_cast<std::size_t>(d.size > d.from ? d.size - d.from : 0), d.byte);
        EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), d.from),
                  static_cast<ssize_t>(bytes.size()));
        close(fd);
        // The store kept nothing: "a" is fresh again, once, and the file has its size again.
        EXPECT_EQ(take("a", kNow, kNow), nonce_take::fresh) << d.what;
        EXPECT_EQ(take("a", kNow, kNow), nonce_take::replayed) << d.what;
        struct stat after {};
        ASSERT_EQ(stat(kStore.c_str(), &after), 0);
        EXPECT_EQ(after.st_size, size) << d.what;
    }
}

TEST_F(SandboxedNonceStore, IsNotUsedOutsideAFolderAndAFileOfItsOwn) {
    struct setup {
        const char *what;
        void (*make)();
    };
    const setup setups[] = {
        {"a folder others can write",
         [] { mkdir(kProgramFolder, 0700), chmod(kProgramFolder, 0777); }},
        {"a link at the folder",
         [] { mkdir("/tmp/elsewhere", 0700), symlink("/tmp/elsewhere", kProgramFolder); }},
        {"a FIFO at the store", [] { mkdir(kProgramFolder, 0700), mkfifo(kStore.c_str(), 0600); }},
        {"a link at the store",
         [] {
             mkdir(kProgramFolder, 0700);
             close(open("/tmp/onvif/target", O_CREAT | O_WRONLY, 0600));
             symlink("target", kStore.c_str());
         }},
        {"a store others can write",
         [] {
             mkdir(kProgramFolder, 0700);
             close(open(kStore.c_str(), O_CREAT | O_WRONLY, 0600));
             chmod(kStore.c_str(), 0666);
         }},
    };
    for (const setup &s : setups) {
        std::filesystem::remove_all(kProgramFolder);
        std::filesystem::remove_all("/tmp/elsewhere");
        s.make();
        EXPECT_EQ(take("a", kNow, kNow), nonce_take::unavailable) << s.what;
    }
}

} // namespace
