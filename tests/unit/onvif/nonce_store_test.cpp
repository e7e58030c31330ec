// The nonce store at its fixed path, in the private /tmp of tests/unit/run-sandboxed: which takes
// are fresh, replays, expired and full, that a login is its whole Created text, that a bucket
// cannot be aimed at without the store's own key, and what becomes of a store that is not the
// program's own or not a store at all.
#include "nonce_store.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
        // Outside the sandbox the fixed paths are the machine's own: touch none of them.
        if (IsSkipped())
            return;
        std::filesystem::remove_all(kProgramFolder);
    }
};

// The token's Created text: its time in seconds, as most clients write it.
nonce_take take(const std::string &value, std::time_t created, std::time_t now,
                std::string_view created_text = {}) {
    std::string text = created_text.empty() ? std::to_string(created) : std::string(created_text);
    return take_nonce(
        {reinterpret_cast<const std::uint8_t *>(value.data()), value.size(), text, created}, now);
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
    EXPECT_EQ(static_cast<std::size_t>(file.st_size),
              16 + kStoreKeyBytes + kNonceBuckets * kBucketRecords * 16);
    // Allocated whole when made: no later write of a record can find /tmp full.
    EXPECT_GE(static_cast<off_t>(file.st_blocks) * 512, file.st_size);
}

TEST_F(SandboxedNonceStore, ALoginIsItsWholeCreatedText) {
    // One nonce reused with Created times a client writes to the millisecond: each text is
    // another login, and each is a replay when sent again. The second counts the Created times.
    struct row {
        const char *what;
        const char *created_text;
        std::time_t created;
    };
    const row rows[] = {
        {"first", "2027-01-04T16:14:41.117Z", kNow},
        {"1 ms later", "2027-01-04T16:14:41.118Z", kNow},
        {"7 ms later", "2027-01-04T16:14:41.124Z", kNow},
        {"1 s later", "2027-01-04T16:14:42.117Z", kNow + 1},
        {"the same time written otherwise", "2027-01-04T16:14:41.1170Z", kNow},
    };
    for (const row &r : rows)
        EXPECT_EQ(take("one nonce", r.created, kNow, r.created_text), nonce_take::fresh) << r.what;
    for (const row &r : rows)
        EXPECT_EQ(take("one nonce", r.created, kNow, r.created_text), nonce_take::replayed)
            << r.what;
    // The value and the text are kept apart: moving a byte from one to the other is another login.
    EXPECT_EQ(take("one nonce2", kNow, kNow, "027-01-04T16:14:41.117Z"), nonce_take::fresh);
}

using store_key_bytes = std::array<std::uint8_t, kStoreKeyBytes>;

// The store's key, which follows its 16-byte header.
store_key_bytes store_key() {
    store_key_bytes key{};
    int fd = open(kStore.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, key.data(), key.size(), 16), static_cast<ssize_t>(key.size()));
    close(fd);
    return key;
}

// The bucket a value with Created text kNow's takes under key, as one who held the key would aim.
std::uint32_t bucket_under(const store_key_bytes &key, const std::string &value) {
    std::uint8_t raw[kStoreKeyBytes];
    std::memcpy(raw, key.data(), sizeof raw);
    std::string text = std::to_string(kNow);
    login_token token{reinterpret_cast<const std::uint8_t *>(value.data()), value.size(), text,
                      kNow};
    return static_cast<std::uint32_t>(nonce_place(raw, token) >> 32) % kNonceBuckets;
}

TEST(NonceStoreHash, IsSipHash24) {
    // The reference vectors of its authors: key 00..0f, messages 00..(n-1).
    std::uint8_t key[kStoreKeyBytes];
    std::uint8_t message[15];
    for (std::uint8_t i = 0; i < 16; ++i)
        key[i] = i;
    for (std::uint8_t i = 0; i < 15; ++i)
        message[i] = i;
    EXPECT_EQ(keyed_hash(key, message, 0), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(keyed_hash(key, message, 8), 0x93f5f5799a932462ULL);
    EXPECT_EQ(keyed_hash(key, message, 15), 0xa129ca6149be45e5ULL);
}

TEST_F(SandboxedNonceStore, OnlyTheStoresOwnKeyAimsAtABucket) {
    ASSERT_EQ(take("first", kNow, kNow), nonce_take::fresh);
    const store_key_bytes key = store_key();
    EXPECT_NE(key, store_key_bytes{}) << "a key was made";
    // One bucket's worth and one more, aimed with this store's key at a bucket "first" left free.
    const std::uint32_t target = (bucket_under(key, "first") + 1) % kNonceBuckets;
    std::vector<std::string> aimed;
    for (long i = 0; aimed.size() <= kBucketRecords; ++i) {
        std::string value = "aimed " + std::to_string(i);
        if (bucket_under(key, value) == target)
            aimed.push_back(value);
    }
    // The aim is right for the store whose key it used, which keeps that key from take to take.
    for (std::size_t i = 0; i < kBucketRecords; ++i)
        EXPECT_EQ(take(aimed[i], kNow, kNow), nonce_take::fresh) << aimed[i];
    EXPECT_EQ(take(aimed.back(), kNow, kNow), nonce_take::full);
    // Another store, made anew with a key of its own: the same values spread.
    std::filesystem::remove_all(kProgramFolder);
    for (const std::string &value : aimed)
        EXPECT_EQ(take(value, kNow, kNow), nonce_take::fresh) << value;
    EXPECT_NE(store_key(), key);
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
