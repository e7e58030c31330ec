// Unit tests of the one save of settings files: the file replaced whole or not at all, under a
// lock that serialises concurrent saves. Its two writers, the whole-text rewriter (write_conf)
// and the line access (sysconf_fset), go through it alike, so what it promises is tested once
// over both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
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

#include "calls_support.h"
#include "cgi_api.h"
#include "cgi_api_support.h"
#include "settings_file.h"
#include "settings_lines.h"

namespace {

using unit::call_fault;
using unit::call_trace;
using unit::folder_names;
using unit::inode_of;
using unit::mode_of;
using unit::parameter_table;
using unit::read_file;
using unit::stderr_of;
using unit::stdout_of;
using unit::write_file;

// Holds the process's file size limit down, and ignores the signal that passing it raises, for
// the life of the object; root is bound by it too.
class file_size_limit {
  public:
    explicit file_size_limit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    file_size_limit(const file_size_limit &) = delete;
    file_size_limit &operator=(const file_size_limit &) = delete;
    ~file_size_limit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }

  private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
};

// One writer of a settings file: the setting it changes, and how it says what went wrong.
struct writer {
    const char *name;
    const char *old_line; // the setting's line before the save
    const char *new_line; // and after it
    // Saves the new value into path: true when the writer reports success, with what it printed
    // (on standard output or standard error, wherever the writer prints).
    bool (*save)(const std::string &path, std::string *printed);
    const char *write_failure; // what it prints when the copy cannot be written whole
};

void PrintTo(const writer &w, std::ostream *os) {
    *os << w.name;
}

bool save_by_write_conf(const std::string &path, std::string *printed) {
    parameter_table table;
    table.supply("brightness", "2");
    int result = -1;
    *printed = stdout_of([&] { result = write_conf(table.rows, path.c_str()); });
    return result == 1;
}

bool save_by_sysconf_fset(const std::string &path, std::string *printed) {
    int result = -1;
    *printed = stderr_of([&] { result = sysconf_fset(path.c_str(), "lumin.enable", "0"); });
    return result == 0;
}

const writer kWriters[] = {
    {"write_conf", "IMG_BRIGHTNESS=1\n", "IMG_BRIGHTNESS=2\n", save_by_write_conf,
     "file write error\n"},
    {"sysconf_fset", "lumin.enable=1\n", "lumin.enable=0\n", save_by_sysconf_fset,
     "can not write the temp file.\n"},
};

// Comment lines, which both writers keep as they are.
std::string comments(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i)
        text += "# line " + std::to_string(i) + " " + std::string(90, 'x') + "\n";
    return text;
}

class EveryWriter : public unit::settings_folder, public testing::WithParamInterface<writer> {};

TEST_P(EveryWriter, ReplacesTheFileAndKeepsItsPermissionBits) {
    const writer &w = GetParam();
    for (mode_t mode : {0600, 0640, 0644, 0604, 0755}) {
        SCOPED_TRACE(mode);
        write_file(path_, w.old_line);
        ASSERT_EQ(chmod(path_.c_str(), mode), 0);
        ino_t before = inode_of(path_);
        std::string printed;
        EXPECT_TRUE(w.save(path_, &printed));
        EXPECT_EQ(printed, "");
        EXPECT_EQ(read_file(path_), w.new_line);
        EXPECT_EQ(mode_of(path_), mode);
        // Readers see the old file or the new one: it was renamed over, not rewritten.
        EXPECT_NE(inode_of(path_), before);
        expect_only_the_file();
    }
}

// Only copies of the save's own naming are a dead saver's: a copy of another writer's fixed name,
// of another length or of another file stays.
TEST_P(EveryWriter, RemovesTheCopiesOfDeadSaversOnly) {
    const writer &w = GetParam();
    write_file(path_, w.old_line);
    for (const char *name : {"conf.img.tmp.abc123", "conf.img.tmp.ZZZZZZ", "conf.img.tmp.ab",
                             "conf.img.tmp", "conf.img.bak", "other.img.tmp.abc123"})
        write_file(folder_.file(name), "left over");
    std::string printed;
    EXPECT_TRUE(w.save(path_, &printed));
    EXPECT_EQ(read_file(path_), w.new_line);
    EXPECT_EQ(folder_names(folder_.path()),
              (std::vector<std::string>{"conf.img", "conf.img.bak", "conf.img.tmp",
                                        "conf.img.tmp.ab", "other.img.tmp.abc123"}));
    EXPECT_EQ(read_file(folder_.file("conf.img.tmp")), "left over");
}

// A save waits for the folder lock that another saver holds, so neither loses the other's change.
TEST_P(EveryWriter, WaitsForTheFolderLock) {
    const writer &w = GetParam();
    write_file(path_, w.old_line);
    int locked = open(folder_.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(locked, 0);
    ASSERT_EQ(flock(locked, LOCK_EX), 0);
    pid_t child = fork();
    if (child == 0) {
        std::string printed;
        _exit(w.save(path_, &printed) ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    ASSERT_TRUE(unit::wait_until_waiting_for_lock(child, folder_.path()))
        << "the save did not wait for the lock";
    EXPECT_EQ(read_file(path_), w.old_line);
    ASSERT_EQ(flock(locked, LOCK_UN), 0);
    close(locked);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(path_), w.new_line);
    expect_only_the_file();
}

// The copy cannot be written whole (the file size limit stops it part-way): the file keeps its
// text and no copy is left behind.
TEST_P(EveryWriter, NeverReplacesTheFileByAnIncompleteCopy) {
    const writer &w = GetParam();
    std::string text = comments(100) + w.old_line;
    write_file(path_, text);
    ino_t before = inode_of(path_);
    std::string printed;
    bool saved = true;
    {
        // Small enough to stop the new copy, large enough for the captured message.
        file_size_limit limit(4096);
        saved = w.save(path_, &printed);
    }
    EXPECT_FALSE(saved);
    EXPECT_EQ(printed, w.write_failure);
    EXPECT_EQ(read_file(path_), text);
    EXPECT_EQ(inode_of(path_), before);
    expect_only_the_file();
}

// The copy's sync or close fails, so its text may never reach storage: the file keeps its text
// and no copy is left behind.
TEST_P(EveryWriter, KeepsTheFileWhenTheCopyCannotBeSyncedOrClosed) {
    const writer &w = GetParam();
    for (const char *call : {"fsync", "close"}) {
        SCOPED_TRACE(call);
        write_file(path_, w.old_line);
        ino_t before = inode_of(path_);
        std::string printed;
        bool saved = true;
        {
            call_fault fault(call, path_ + ".tmp.", EIO);
            saved = w.save(path_, &printed);
            EXPECT_EQ(fault.failed(), 1);
        }
        EXPECT_FALSE(saved);
        EXPECT_EQ(printed, w.write_failure);
        EXPECT_EQ(read_file(path_), w.old_line);
        EXPECT_EQ(inode_of(path_), before);
        expect_only_the_file();
    }
}

INSTANTIATE_TEST_SUITE_P(SettingsFile, EveryWriter, testing::ValuesIn(kWriters),
                         [](const auto &info) { return std::string(info.param.name); });

// --- one writer's saves ---

using FileSave = unit::settings_folder;

// Every way the line-oriented save can fail once it has begun, each with a fault the saves
// above meet: the camera program that calls sysconf_fset is told of each (-1), never of success,
// and the file keeps its text.
TEST_F(FileSave, SysconfFsetReturnsEveryFailure) {
    struct row {
        const char *what;
        const char *call; // the call failed with EIO, or none: the file size limit stops the copy
        std::string path_part;
        int error;
        const char *message;
    };
    const row rows[] = {
        {"no folder lock", "flock", folder_.path(), ENOLCK,
         "can not create a temp file for write.\n"},
        {"the copy cut short", nullptr, {}, 0, "can not write the temp file.\n"},
        {"the copy's sync", "fsync", path_ + ".tmp.", EIO, "can not write the temp file.\n"},
        {"the copy's close", "close", path_ + ".tmp.", EIO, "can not write the temp file.\n"},
        {"the copy's rename", "rename", path_ + ".tmp.", EIO, "moving file error.\n"},
    };
    // Long enough that the size limit stops the copy part-way.
    const std::string text = comments(100) + "lumin.enable=1\n";
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        write_file(path_, text);
        int result = 0;
        std::string printed;
        auto fset = [&] { result = sysconf_fset(path_.c_str(), "lumin.enable", "0"); };
        if (r.call != nullptr) {
            call_fault fault(r.call, r.path_part, r.error);
            printed = stderr_of(fset);
            EXPECT_EQ(fault.failed(), 1);
        } else {
            file_size_limit limit(4096);
            printed = stderr_of(fset);
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(printed, r.message);
        EXPECT_EQ(read_file(path_), text);
        expect_only_the_file();
    }
}

TEST_F(FileSave, BareFileNameIsSavedInTheWorkingFolder) {
    write_file(path_, "IMG_BRIGHTNESS=1\n");
    char *cwd = getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    ASSERT_EQ(chdir(folder_.path().c_str()), 0);
    parameter_table table;
    table.supply("brightness", "2");
    std::string out;
    int result = save(table, "conf.img", &out);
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
        int saved = 1;
        for (int i = 0; i < times; ++i)
            saved &= write_conf(table.rows, path.c_str());
        _exit(saved == 1 ? 0 : 1);
    }
    return pid;
}

int exit_status_of(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FileSave, ConcurrentSavesOfDifferentSettingsAllLand) {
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

TEST_F(FileSave, SaveNeverCommittedLeavesTheFileAndReleasesItsLock) {
    write_file(path_, std::string("old\0tail\n", 9));
    ino_t before = inode_of(path_);
    {
        settings_save save;
        file_text text;
        ASSERT_EQ(save.begin(path_.c_str(), &text), settings_status::ok);
        // Every byte, the NUL and what follows it included, with a terminator behind.
        EXPECT_EQ(std::string(text.data, text.size), std::string("old\0tail\n", 9));
        EXPECT_EQ(text.data[text.size], '\0');
        std::free(text.data);
    }
    EXPECT_EQ(inode_of(path_), before);
    expect_only_the_file();
    file_text text;
    {
        // Were the lock still held, this save would wait for ever.
        settings_save next;
        ASSERT_EQ(next.begin(path_.c_str(), &text), settings_status::ok);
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

// The order that lets a save survive a power cut at any moment: the copy is synced after its last
// write and before it takes the file's name, and the folder, which holds the new name, after the
// rename.
TEST_F(FileSave, SyncsTheCopyBeforeTheRenameAndTheFolderAfterIt) {
    write_file(path_, "IMG_BRIGHTNESS=1\n");
    std::vector<unit::seen_call> calls;
    {
        call_trace trace(folder_.path());
        settings_save save;
        file_text text;
        ASSERT_EQ(save.begin(path_.c_str(), &text), settings_status::ok);
        std::free(text.data);
        ASSERT_EQ(save.commit("IMG_BRIGHTNESS=140\n", 19), settings_status::ok);
        calls = trace.calls();
    }
    EXPECT_EQ(read_file(path_), "IMG_BRIGHTNESS=140\n");
    std::string copy;
    for (const unit::seen_call &call : calls) {
        if (call.name == "rename" && call.to == path_) {
            EXPECT_EQ(copy, "") << "renamed twice";
            copy = call.path;
        }
    }
    ASSERT_NE(copy, "") << "no copy was renamed over the file";
    // The calls as "name copy|folder|file", in order.
    std::vector<std::string> seen;
    std::string listing;
    for (const unit::seen_call &call : calls) {
        const char *what = call.path == copy             ? "copy"
                           : call.path == folder_.path() ? "folder"
                           : call.path == path_          ? "file"
                                                         : "other";
        seen.push_back(call.name + " " + what);
        listing += seen.back() + "\n";
    }
    auto last = [&](const std::string &call) {
        auto at = std::find(seen.rbegin(), seen.rend(), call);
        return at == seen.rend() ? -1 : static_cast<int>(seen.rend() - at) - 1;
    };
    auto first_after = [&](const std::string &call, int from) {
        auto at = std::find(seen.begin() + from + 1, seen.end(), call);
        return at == seen.end() ? -1 : static_cast<int>(at - seen.begin());
    };
    int written = last("write copy");
    ASSERT_GE(written, 0) << listing;
    int synced = first_after("fsync copy", written);
    ASSERT_GE(synced, 0) << "the copy is not synced after its last write\n" << listing;
    int renamed = first_after("rename copy", synced);
    ASSERT_GE(renamed, 0) << "the copy is not synced before the rename\n" << listing;
    EXPECT_GE(first_after("fsync folder", renamed), 0)
        << "the folder is not synced after the rename\n"
        << listing;
}

// A folder lock refused: a file system without flock() ("not supported") saves unlocked and
// leaves the copies it cannot tell from a live saver's; any other refusal fails the save rather
// than save without the lock.
TEST_F(FileSave, RefusedLockFailsTheSaveUnlessTheFileSystemHasNoLocks) {
    struct lock_case {
        const char *label;
        int error;
        settings_status result;
        const char *after;
    };
    const lock_case cases[] = {
        {"ENOLCK", ENOLCK, settings_status::cannot_write, "old\n"},
        {"EOPNOTSUPP", EOPNOTSUPP, settings_status::ok, "new\n"},
        {"ENOSYS", ENOSYS, settings_status::ok, "new\n"},
    };
    for (const lock_case &c : cases) {
        SCOPED_TRACE(c.label);
        write_file(path_, "old\n");
        write_file(folder_.file("conf.img.tmp.abc123"), "left over");
        settings_status result = settings_status::ok;
        {
            call_fault fault("flock", folder_.path(), c.error);
            settings_save save;
            file_text text;
            ASSERT_EQ(save.begin(path_.c_str(), &text), settings_status::ok);
            EXPECT_EQ(std::string(text.data, text.size), "old\n");
            std::free(text.data);
            result = save.commit("new\n", 4);
            EXPECT_EQ(fault.failed(), 1);
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(read_file(path_), c.after);
        EXPECT_EQ(folder_names(folder_.path()),
                  (std::vector<std::string>{"conf.img", "conf.img.tmp.abc123"}));
    }
}

} // namespace
