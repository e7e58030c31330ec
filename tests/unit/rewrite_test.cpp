// Unit tests of the settings rewriter: replacing one value inside a text with every other byte
// kept, and saving the changed rows so that the file is replaced whole or not at all, under a
// lock that serialises concurrent saves.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cgi_api.h"
#include "cgi_api_support.h"
#include "settings_file.h"

namespace {

using unit::folder_names;
using unit::inode_of;
using unit::mode_of;
using unit::parameter_table;
using unit::read_file;
using unit::stdout_of;
using unit::temp_folder;
using unit::write_file;

// Runs get_replace_conf on strings in memory, write_conf on a file in a temporary folder, and
// settings_save directly through begin and commit. The tests of the Save fixture write a file,
// save it, then compare its bytes, the captured standard output and the names in the folder. An
// inode number read before the save tells a replaced file from an untouched one. Forked children
// act as rival savers where the lock is tested.
constexpr const char *kNotReplaced = "<NULL>";

// --- one value ---

struct replace_case {
    const char *label;
    std::string text;
    const char *key;
    std::string new_value;
    std::string expected; // kNotReplaced: NULL, text untouched
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the struct's
// raw bytes.
void PrintTo(const replace_case &c, std::ostream *os) {
    *os << c.label;
}

class ReplaceConf : public testing::TestWithParam<replace_case> {};

TEST_P(ReplaceConf, ReplacesTheValueWhereTheReaderFindsIt) {
    const replace_case &c = GetParam();
    // The function takes a writable char *, so it gets a heap copy and c.text stays intact for the
    // comparison.
    char *text = strdup(c.text.c_str());
    ASSERT_NE(text, nullptr);
    // Ownership follows the result: after NULL the test still reads and frees text, while after
    // success it frees only the result and does not touch text again.
    char *result = get_replace_conf(text, c.key, c.new_value.c_str());
    if (c.expected == kNotReplaced) {
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(std::string(text), c.text);
        std::free(text);
        return;
    }
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(std::string(result), c.expected);
    std::free(result);
}

// Makes the value grow from 1 to 1000 bytes in much_longer and shrink back by 999 in much_shorter,
// so what stands behind it has to move far in both directions.
const std::string kLongValue(1000, 'v');

// The first place where the key's text stands decides, even inside a longer key: XKEY=abc becomes
// XKEY=7 and KEY=9 is kept, while KEYX=abc gives NULL because no = follows directly. The value
// runs to the line feed or, behind an opening quote, to the closing one, so "abc"x becomes "7"x.
// Where neither comes, the end of the text ends the value.
INSTANTIATE_TEST_SUITE_P(
    Settings, ReplaceConf,
    testing::Values(
        replace_case{"longer", "KEY=abc\n", "KEY", "hello", "KEY=hello\n"},
        replace_case{"shorter", "KEY=abc\n", "KEY", "x", "KEY=x\n"},
        replace_case{"to_empty", "KEY=abc\n", "KEY", "", "KEY=\n"},
        replace_case{"from_empty", "KEY=\n", "KEY", "55", "KEY=55\n"},
        replace_case{"quoted", "KEY=\"abc\"\n", "KEY", "hello", "KEY=\"hello\"\n"},
        replace_case{"empty_quoted", "KEY=\"\"\n", "KEY", "55", "KEY=\"55\"\n"},
        replace_case{"quoted_with_tail", "KEY=\"abc\"x\n", "KEY", "7", "KEY=\"7\"x\n"},
        replace_case{"inside_a_longer_key", "XKEY=abc\nKEY=9\n", "KEY", "7", "XKEY=7\nKEY=9\n"},
        replace_case{"first_occurrence_without_equals", "KEYX=abc\nKEY=9\n", "KEY", "7",
                     kNotReplaced},
        replace_case{"missing", "A=1\n", "KEY", "7", kNotReplaced},
        replace_case{"empty_text", "", "KEY", "7", kNotReplaced},
        // The carriage return is part of the old value, as the reader takes it.
        replace_case{"crlf_line", "A=1\r\nKEY=ab\r\nZ=9\r\n", "KEY", "5", "A=1\r\nKEY=5\nZ=9\r\n"},
        replace_case{"nothing_escaped_or_quoted", "KEY=1\n", "KEY", "a \"b\"\n", "KEY=a \"b\"\n\n"},
        replace_case{"middle_of_a_file", "# head\nA=1\nKEY=128\nZ=\"9\"\n# tail", "KEY", "64",
                     "# head\nA=1\nKEY=64\nZ=\"9\"\n# tail"},
        replace_case{"much_longer", "A=1\nKEY=2\nZ=3\n", "KEY", kLongValue,
                     "A=1\nKEY=" + kLongValue + "\nZ=3\n"},
        replace_case{"much_shorter", "A=1\nKEY=" + kLongValue + "\nZ=3\n", "KEY", "2",
                     "A=1\nKEY=2\nZ=3\n"},
        replace_case{"last_line_without_line_feed", "A=1\nKEY=abc", "KEY", "xy", "A=1\nKEY=xy"},
        replace_case{"quote_without_its_end", "A=1\nKEY=\"abc", "KEY", "xy", "A=1\nKEY=\"xy"},
        replace_case{"equals_at_the_very_end", "KEY=", "KEY", "1", "KEY=1"}),
    [](const auto &info) { return std::string(info.param.label); });

// --- saving ---

class Save : public testing::Test {
  protected:
    // Must stay declared before path_, whose initialiser uses it.
    temp_folder folder_;
    std::string path_ = folder_.file("conf.img");

    int save(const parameter_table &table, const std::string &path, std::string *out) {
        // Neither of the answers expected from write_conf (1 and 0), so a result that was never
        // set cannot pass.
        int result = -1;
        *out = stdout_of([&] { result = write_conf(table.rows, path.c_str()); });
        return result;
    }
    // The folder holds the settings file alone: no copy was left behind.
    void expect_only_the_file() {
        EXPECT_EQ(folder_names(folder_.path()), std::vector<std::string>{"conf.img"});
    }
};

TEST_F(Save, WritesTheChangedRowsAndKeepsEveryOtherByte) {
    // The contrast line keeps its carriage return because that stands behind the closing quote. In
    // an unquoted value it would count as part of the old value and be lost.
    write_file(path_, "# image settings\nIMG_BRIGHTNESS=128\nIMG_CONTRAST=\"128\"x\r\n"
                      "SNR_TYPE=2\nIMG_MIRROR=0\n");
    parameter_table table;
    table.supply("brightness", "140");
    table.supply("contrast", "7");
    table.supply("mirror", "1");
    table.row("sharpness").value = "99"; // not supplied: never written
    std::string out;
    EXPECT_EQ(save(table, path_, &out), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_file(path_), "# image settings\nIMG_BRIGHTNESS=140\nIMG_CONTRAST=\"7\"x\r\n"
                                "SNR_TYPE=2\nIMG_MIRROR=1\n");
    expect_only_the_file();
}

// Five rows are supplied and two can be written. The save still answers 1 and prints nothing, so
// its result does not tell a caller that a setting was passed over. Contrast, after the missing
// brightness, shows that the walk goes on with the text intact.
TEST_F(Save, ChangedRowsWhoseKeysCannotBeReplacedArePassedOver) {
    // brightness (first row) and man_iris (last row) are missing; sharpness is found only inside
    // a longer key that is not followed by "=".
    write_file(path_, "IMG_SHARPNESS_OLD=3\nIMG_CONTRAST=1\nDN_FPS=0\n");
    parameter_table table;
    table.supply("brightness", "10");
    table.supply("contrast", "20");
    table.supply("sharpness", "30");
    table.supply("dn_fps", "2");
    table.supply("man_iris", "5");
    std::string out;
    EXPECT_EQ(save(table, path_, &out), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_file(path_), "IMG_SHARPNESS_OLD=3\nIMG_CONTRAST=20\nDN_FPS=2\n");
}

TEST_F(Save, SaveThatChangesNothingWritesNothing) {
    struct row {
        const char *label;
        std::string text;
        // A plain function pointer is enough, since the lambdas below capture nothing.
        void (*prepare)(parameter_table &);
    };
    // A row needs both unchanged at 0 and a value to be written; the second and third cases set
    // just one of the two. The last two are supplied in full but find no key in the text.
    const row rows[] = {
        {"no_row_supplied", "IMG_BRIGHTNESS=1\n", [](parameter_table &) {}},
        {"supplied_without_value", "IMG_BRIGHTNESS=1\n",
         [](parameter_table &t) { t.row("brightness").unchanged = 0; }},
        {"value_not_supplied", "IMG_BRIGHTNESS=1\n",
         [](parameter_table &t) { t.row("brightness").value = "2"; }},
        {"keys_missing", "SNR_TYPE=2\n", [](parameter_table &t) { t.supply("brightness", "2"); }},
        {"empty_file", "", [](parameter_table &t) { t.supply("brightness", "2"); }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        write_file(path_, r.text);
        // Equal text alone could not reveal a needless replacement; a changed inode does.
        ino_t before = inode_of(path_);
        // A new table each time, so that no value carries over into the next case.
        parameter_table table;
        r.prepare(table);
        std::string out;
        EXPECT_EQ(save(table, path_, &out), 1);
        EXPECT_EQ(out, "");
        EXPECT_EQ(inode_of(path_), before) << "the file was replaced";
        EXPECT_EQ(read_file(path_), r.text);
        expect_only_the_file();
    }
    // write_conf is given no row count, so an all-zero entry has to end the table. Here it is the
    // first entry.
    cgi_bean empty[1]{};
    EXPECT_EQ(write_conf(empty, path_.c_str()), 1);
}

// The replacement is a new inode, so the old file's bits have to be carried over to it; they do
// not stay by themselves.
TEST_F(Save, ReplacedFileKeepsItsPermissionBits) {
    for (mode_t mode : {0600, 0640, 0644, 0604, 0755}) {
        SCOPED_TRACE(mode);
        write_file(path_, "IMG_BRIGHTNESS=1\n");
        ASSERT_EQ(chmod(path_.c_str(), mode), 0);
        ino_t before = inode_of(path_);
        parameter_table table;
        table.supply("brightness", "2");
        std::string out;
        EXPECT_EQ(save(table, path_, &out), 1);
        EXPECT_EQ(mode_of(path_), mode);
        EXPECT_NE(inode_of(path_), before) << "saved in place instead of replaced";
        EXPECT_EQ(read_file(path_), "IMG_BRIGHTNESS=2\n");
        ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
    }
}

TEST_F(Save, UnreadableFileIsRefusedWithErrorThree) {
    write_file(path_, "IMG_BRIGHTNESS=1\n");
    // On Linux a folder can be opened read-only and fails only when read, so the last path covers
    // a refusal that checking the open alone would miss.
    const std::string paths[] = {
        folder_.file("missing.img"),
        folder_.file("no_folder/conf.img"),
        path_ + "/conf.img", // the folder is really a file
        folder_.path(),
    };
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        parameter_table table;
        table.supply("brightness", "2");
        std::string out;
        EXPECT_EQ(save(table, path, &out), 0);
        EXPECT_EQ(out, "open " + path + " file error 3\r\n");
    }
    // Also shows that the refused saves created neither missing.img nor no_folder.
    expect_only_the_file();
    EXPECT_EQ(read_file(path_), "IMG_BRIGHTNESS=1\n");
}

TEST_F(Save, CopyThatCannotBeCreatedIsRefusedWithErrorTwo) {
    // The file itself is readable, but the name of its temporary copy does not fit.
    std::string folder = folder_.file(std::string(90, 'd'));
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::string path = folder + "/conf.img";
    // For a path of n bytes these two checks need kTempPathSize to be above n and at most n + 11,
    // the length of the suffix. If the temporary folder's own path is too long or too short for
    // that, the test stops here instead of failing on the save's result.
    ASSERT_LT(path.size(), kTempPathSize);
    ASSERT_GE(path.size() + std::strlen(".tmp.XXXXXX"), kTempPathSize);
    write_file(path, "IMG_BRIGHTNESS=1\n");
    ino_t before = inode_of(path);
    parameter_table table;
    table.supply("brightness", "2");
    std::string out;
    EXPECT_EQ(save(table, path, &out), 0);
    EXPECT_EQ(out, "open " + path + " file error 2\r\n");
    EXPECT_EQ(read_file(path), "IMG_BRIGHTNESS=1\n");
    EXPECT_EQ(inode_of(path), before);
    // expect_only_the_file looks into folder_, which here holds the long-named folder, so this
    // folder is listed directly.
    EXPECT_EQ(folder_names(folder), std::vector<std::string>{"conf.img"});
}

// Holds the process's file size limit down, and ignores the signal that passing it raises, for
// the life of the object; root is bound by it too.
class file_size_limit {
  public:
    explicit file_size_limit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // With the signal ignored, a write past the limit fails with EFBIG instead of ending the
        // process. This comes before the limit drops, so no write can meet the limit with the old
        // handler in place.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        // Only the soft limit is lowered. The hard one stays, so the destructor can raise the soft
        // limit again without privileges.
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    // A copy would restore the limit and the handler a second time, possibly while another object
    // still needs them lowered.
    file_size_limit(const file_size_limit &) = delete;
    file_size_limit &operator=(const file_size_limit &) = delete;
    ~file_size_limit() {
        // Undone in reverse order: the signal stays ignored until the old limit is back.
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }

  private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
};

TEST_F(Save, FailedWriteLeavesTheFileAsItWasAndRemovesTheCopy) {
    // The text is 17 + 200 + 1 + 17 = 235 bytes, so its copy cannot fit under a limit of 64, while
    // the 17 bytes of "file write error" and its line feed can.
    std::string text = "# image settings\n" + std::string(200, '#') + "\nIMG_BRIGHTNESS=1\n";
    write_file(path_, text);
    ino_t before = inode_of(path_);
    parameter_table table;
    table.supply("brightness", "2");
    std::string out;
    int result = -1;
    {
        // Small enough to stop the new copy, large enough for the captured message.
        file_size_limit limit(64);
        result = save(table, path_, &out);
    }
    // Checked outside the block, so the limit no longer applies to what the test itself writes.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "file write error\n");
    EXPECT_EQ(read_file(path_), text);
    EXPECT_EQ(inode_of(path_), before);
    expect_only_the_file();
}

TEST_F(Save, CopiesLeftByADeadSaverAreRemoved) {
    write_file(path_, "IMG_BRIGHTNESS=1\n");
    // A leftover copy is the file's name, .tmp. and six characters. The first two names fit and
    // are removed; ab is too short, and the last two do not begin with conf.img.tmp. at all.
    for (const char *name : {"conf.img.tmp.abc123", "conf.img.tmp.ZZZZZZ", "conf.img.tmp.ab",
                             "conf.img.bak", "other.img.tmp.abc123"})
        write_file(folder_.file(name), "left over");
    parameter_table table;
    table.supply("brightness", "2");
    std::string out;
    EXPECT_EQ(save(table, path_, &out), 1);
    EXPECT_EQ(folder_names(folder_.path()),
              (std::vector<std::string>{"conf.img", "conf.img.bak", "conf.img.tmp.ab",
                                        "other.img.tmp.abc123"}));
}

// A path without a slash names no folder, yet the save still has to find one to lock and to put
// its copy in.
TEST_F(Save, BareFileNameIsSavedInTheWorkingFolder) {
    write_file(path_, "IMG_BRIGHTNESS=1\n");
    char *cwd = getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    ASSERT_EQ(chdir(folder_.path().c_str()), 0);
    parameter_table table;
    table.supply("brightness", "2");
    std::string out;
    int result = save(table, "conf.img", &out);
    // The working folder belongs to the whole process, so it is put back before the result is
    // checked. EXPECT rather than ASSERT lets the free below run even if this fails.
    EXPECT_EQ(chdir(cwd), 0);
    std::free(cwd);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_file(path_), "IMG_BRIGHTNESS=2\n");
    expect_only_the_file();
}

// Runs one save in a child process; the result is the child's pid.
pid_t save_in_child(const std::string &path, const char *setting, const char *value,
                    int times = 1) {
    pid_t pid = fork();
    if (pid == 0) {
        parameter_table table;
        table.supply(setting, value);
        // The &= keeps a 0 once it is there, so one failed save among many makes the child exit
        // with 1.
        int saved = 1;
        for (int i = 0; i < times; ++i)
            saved &= write_conf(table.rows, path.c_str());
        // Leaves at once, so the child neither returns into the test and cleans up the parent's
        // fixture nor flushes output buffers inherited from the parent.
        _exit(saved == 1 ? 0 : 1);
    }
    return pid;
}

// Gives -1 when the wait fails or a signal ended the child, which differs from the 0 and 1 that
// save_in_child exits with.
int exit_status_of(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Save, SaveWaitsForTheFolderLock) {
    write_file(path_, "IMG_BRIGHTNESS=1\n");
    int folder = open(folder_.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    // Taken before the fork, so the child cannot save first. An flock belongs to the open file
    // description, so the child's save conflicts with it only by opening the folder anew.
    ASSERT_EQ(flock(folder, LOCK_EX), 0);
    pid_t child = save_in_child(path_, "brightness", "2");
    ASSERT_GT(child, 0);
    // Without this wait the unchanged text below would prove nothing, since the child might not
    // have reached its save yet.
    ASSERT_TRUE(unit::wait_until_waiting_for_lock(child, folder_.path()))
        << "the save did not wait for the lock";
    EXPECT_EQ(read_file(path_), "IMG_BRIGHTNESS=1\n");
    // The child inherited a duplicate of this descriptor, so close alone would leave the lock held
    // and the child waiting for ever. The explicit unlock releases it for both.
    ASSERT_EQ(flock(folder, LOCK_UN), 0);
    close(folder);
    EXPECT_EQ(exit_status_of(child), 0);
    EXPECT_EQ(read_file(path_), "IMG_BRIGHTNESS=2\n");
    expect_only_the_file();
}

// Each child changes one setting but replaces the whole file. A save that read the text before
// another's rename and wrote after it would put the other's old value back; 8 children with 10
// saves each give 80 chances for that.
TEST_F(Save, ConcurrentSavesOfDifferentSettingsAllLand) {
    const char *settings[] = {"brightness", "contrast", "saturation", "sharpness",
                              "nf_level",   "blc",      "dn_fps",     "man_iris"};
    std::string text;
    for (const char *name : settings) {
        parameter_table table;
        text += std::string(table.row(name).conf_key) + "=0\n";
    }
    write_file(path_, text);
    std::vector<pid_t> children;
    for (const char *name : settings)
        children.push_back(save_in_child(path_, name, "1", 10));
    // Waiting begins only after the last child is started, so that the saves can overlap.
    for (pid_t child : children)
        EXPECT_EQ(exit_status_of(child), 0);
    std::string expected;
    for (const char *name : settings) {
        parameter_table table;
        expected += std::string(table.row(name).conf_key) + "=1\n";
    }
    EXPECT_EQ(read_file(path_), expected);
    expect_only_the_file();
}

// --- the save underneath ---

TEST_F(Save, SaveNeverCommittedLeavesTheFileAndReleasesItsLock) {
    // The explicit length of 9 takes in the NUL and tail; without it the string would end after
    // old.
    write_file(path_, std::string("old\0tail\n", 9));
    ino_t before = inode_of(path_);
    {
        // Its destructor, at the end of this block, is what has to release the lock, as commit is
        // not called.
        settings_save save;
        settings_text text;
        ASSERT_EQ(save.begin(path_.c_str(), &text), settings_status::ok);
        // Every byte, the NUL and what follows it included, with a terminator behind.
        EXPECT_EQ(std::string(text.data, text.size), std::string("old\0tail\n", 9));
        EXPECT_EQ(text.data[text.size], '\0');
        // The buffer from begin belongs to the caller, whether or not a commit follows.
        std::free(text.data);
    }
    EXPECT_EQ(inode_of(path_), before);
    expect_only_the_file();
    settings_text text;
    {
        // Were the lock still held, this save would wait for ever.
        settings_save next;
        ASSERT_EQ(next.begin(path_.c_str(), &text), settings_status::ok);
        // commit gets the new text and its length as arguments, so the old text may be freed
        // before it.
        std::free(text.data);
        EXPECT_EQ(next.commit("new\n", 4), settings_status::ok);
    }
    EXPECT_EQ(read_file(path_), "new\n");
    expect_only_the_file();

    settings_save missing;
    EXPECT_EQ(missing.begin(folder_.file("missing.img").c_str(), &text),
              settings_status::cannot_open);
    expect_only_the_file();
}

TEST_F(Save, BytesBehindANulAreSavedAsTheyWere) {
    // The lookup stops at the NUL, as the report does; the save keeps all that follows it.
    const std::string tail = std::string("\0IMG_CONTRAST=5\n\0\0", 18) + "IMG_MIRROR=0\n";
    // The file is 17 + 31 = 48 bytes and the longer value makes it 50. A save that measured its
    // text with strlen would stop at the first NUL and keep only 19.
    write_file(path_, "IMG_BRIGHTNESS=1\n" + tail);
    parameter_table table;
    table.supply("brightness", "140");
    table.supply("contrast", "7"); // behind the NUL: not found, passed over
    std::string out;
    EXPECT_EQ(save(table, path_, &out), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_file(path_), "IMG_BRIGHTNESS=140\n" + tail);
    expect_only_the_file();
}

} // namespace
