// The change record in a folder of the test's own: the ring keeps the newest entries and gives
// them oldest first, a long list is cut with its mark, and a file or folder that others could
// write, or bytes not written as an entry, are not believed.
#include "change_record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class ChangeRecord : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/change-record-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
        folder_ = base_ + "/changes";
    }
    void TearDown() override { std::filesystem::remove_all(base_); }

    bool save(std::vector<const char *> names, const char *user = "admin", std::time_t at = 1000) {
        std::vector<parameter_row> table(names.size() + 1);
        for (std::size_t i = 0; i < names.size(); ++i)
            table[i].name = names[i];
        // One row the request did not supply: never named.
        table.insert(table.begin(), parameter_row{});
        table[0].name = "unsent";
        table[0].unchanged = 1;
        return record_change(folder_.c_str(), {"sensor.cgi", user, "192.0.2.1"}, table.data(), at);
    }

    std::vector<settings_change> after(std::uint64_t sequence, std::uint64_t *latest,
                                       std::size_t most = kChangeEntries) {
        std::vector<settings_change> found(kChangeEntries);
        found.resize(read_changes(folder_.c_str(), sequence, found.data(), most, latest));
        return found;
    }

    std::string base_;
    std::string folder_;
};

TEST_F(ChangeRecord, KeepsTheNewestEntriesOldestFirst) {
    std::uint64_t latest = 99;
    EXPECT_TRUE(after(0, &latest).empty());
    EXPECT_EQ(latest, 0U);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(save({"brightness"}, "admin", 1000 + i));
    std::vector<settings_change> all = after(0, &latest);
    EXPECT_EQ(latest, 10U);
    ASSERT_EQ(all.size(), kChangeEntries);
    EXPECT_EQ(all.front().sequence, 10 - kChangeEntries + 1);
    EXPECT_EQ(all.back().sequence, 10U);
    EXPECT_EQ(all.back().time, 1009);
    EXPECT_STREQ(all.back().program, "sensor.cgi");
    EXPECT_STREQ(all.back().user, "admin");
    EXPECT_STREQ(all.back().settings, "brightness");

    std::vector<settings_change> two = after(7, &latest, 2);
    ASSERT_EQ(two.size(), 2U);
    EXPECT_EQ(two[0].sequence, 8U);
    EXPECT_TRUE(after(10, &latest).empty());
}

TEST_F(ChangeRecord, NamesOnlyTheSentSettingsAndCutsALongList) {
    ASSERT_TRUE(save({"brightness", "contrast"}, nullptr));
    std::vector<const char *> many(100, "saturation");
    std::string user(kChangeUserBytes * 2, 'u');
    ASSERT_TRUE(save(many, user.c_str()));
    std::uint64_t latest = 0;
    std::vector<settings_change> found = after(0, &latest);
    ASSERT_EQ(found.size(), 2U);
    EXPECT_STREQ(found[0].settings, "brightness,contrast");
    EXPECT_STREQ(found[0].user, "");
    std::string cut = found[1].settings;
    EXPECT_LT(cut.size(), kChangeSettingsBytes);
    EXPECT_EQ(cut.substr(0, 11), "saturation,");
    EXPECT_EQ(cut.substr(cut.size() - 3), "...");
    EXPECT_EQ(std::string(found[1].user).size(), kChangeUserBytes - 1);
}

TEST_F(ChangeRecord, BelievesOnlyAFolderAndFileNobodyElseCanWrite) {
    ASSERT_TRUE(save({"brightness"}));
    std::string file = folder_ + "/" + kChangeFileName;
    struct stat facts {};
    ASSERT_EQ(stat(folder_.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0700U);
    ASSERT_EQ(stat(file.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0600U);
    std::uint64_t latest = 0;
    for (const std::string &path : {file, folder_}) {
        mode_t mode = path == file ? 0600 : 0700;
        ASSERT_EQ(chmod(path.c_str(), mode | 0022), 0);
        EXPECT_TRUE(after(0, &latest).empty()) << path;
        EXPECT_FALSE(save({"contrast"})) << path;
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    EXPECT_EQ(after(0, &latest).size(), 1U);
    // A link in the file's place is not followed.
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", file.c_str()), 0);
    EXPECT_FALSE(save({"contrast"}));
}

TEST_F(ChangeRecord, SkipsATornEntryAndStartsAForeignFileAnew) {
    ASSERT_TRUE(save({"brightness"}));
    ASSERT_TRUE(save({"contrast"}));
    std::string file = folder_ + "/" + kChangeFileName;
    {
        int fd = open(file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // One byte of the first entry's settings, as a write cut short would leave it.
        off_t at = 16 + 1 * static_cast<off_t>(sizeof(settings_change)) +
                   static_cast<off_t>(offsetof(settings_change, settings));
        ASSERT_EQ(pwrite(fd, "X", 1, at), 1);
        close(fd);
    }
    std::uint64_t latest = 0;
    std::vector<settings_change> found = after(0, &latest);
    ASSERT_EQ(found.size(), 1U);
    EXPECT_STREQ(found[0].settings, "contrast");

    ASSERT_EQ(truncate(file.c_str(), 100), 0);
    EXPECT_TRUE(after(0, &latest).empty());
    ASSERT_TRUE(save({"sharpness"}));
    found = after(0, &latest);
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].sequence, 1U);
    EXPECT_STREQ(found[0].settings, "sharpness");
}

} // namespace
