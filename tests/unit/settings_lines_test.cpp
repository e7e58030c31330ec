// Unit tests of the line-oriented settings access: reading one setting, replacing one (the save
// underneath, the same as every writer's, is settings_file_test's), and the sensor type of the
// image settings file (inside the private sandbox, since that path is fixed).
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "cgi_api.h"
#include "sandbox_support.h"
#include "settings_lines.h"
#include "settings_table.h"
#include "settings_file.h"

namespace {

using unit::folder_names;
using unit::read_file;
using unit::stderr_of;
using unit::write_file;

// --- reading a setting ---

struct fget_case {
    const char *name;
    std::string content;
    const char *setting;
    const char *value; // what the destination holds after; "keep" when it was not written
};

// GoogleTest finds this overload through the parameter's namespace and uses it wherever it prints
// a case, so the output shows the row's name instead of a dump of the struct's bytes.
void PrintTo(const fget_case &c, std::ostream *out) {
    *out << c.name;
}

class FgetTable : public testing::TestWithParam<fget_case> {};

// A setting that is not found still returns 0 with nothing on stderr, so a caller can tell it from
// a found one only by the destination, which keeps its old content.
TEST_P(FgetTable, ReadsTheFirstMatchingLine) {
    const fget_case &c = GetParam();
    unit::temp_folder folder;
    std::string path = folder.file("conf.img");
    write_file(path, c.content);
    // The preset text separates two outcomes: "keep" means nothing was written, while "" means a
    // line matched and its value was empty.
    char dest[kSettingBufferSize] = "keep";
    int result = -1;
    EXPECT_EQ(stderr_of([&] { result = sysconf_fget(path.c_str(), c.setting, dest, sizeof dest); }),
              "");
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(dest, c.value);
}

// The name is compared as a prefix at the start of a line, so SNR_TYPE2=5 answers for SNR_TYPE.
// The value begins after the first equals sign and any spaces there, which is why a=b comes back
// whole. An empty name fits every line, yet "#c=1" is a comment and "A" has no equals sign, so B=7
// gives "7". In the last row the comment piece is kLineSize - 1 characters, filling the buffer
// with its terminator, and the next read starts at EXT_WDR=4.
const fget_case fget_cases[] = {
    {"plain", "SNR_TYPE=2\n", "SNR_TYPE", "2"},
    {"spaces_around_the_equals_sign", "SNR_TYPE = 2\n", "SNR_TYPE", "2"},
    {"longer_name_first_matches", "SNR_TYPE2=5\nSNR_TYPE=2\n", "SNR_TYPE", "5"},
    {"line_without_equals_passed_over", "SNR_TYPE\nSNR_TYPE=2\n", "SNR_TYPE", "2"},
    {"comment_passed_over", "#SNR_TYPE=7\nSNR_TYPE=2\n", "SNR_TYPE", "2"},
    {"name_only_at_line_start", "X_SNR_TYPE=7\n SNR_TYPE=6\n", "SNR_TYPE", "keep"},
    {"quoted", "EXT_WDR=\"3\"x\n", "EXT_WDR", "3"},
    {"quote_not_closed", "EXT_WDR=\"3 x\n", "EXT_WDR", "3 x"},
    {"carriage_return", "EXT_WDR=3\r\n", "EXT_WDR", "3"},
    {"tab_ends_the_value", "EXT_WDR=3\t4\n", "EXT_WDR", "3"},
    {"tab_is_not_skipped", "EXT_WDR=\t3\n", "EXT_WDR", ""},
    {"spaces_behind_kept", "EXT_WDR=3  \n", "EXT_WDR", "3  "},
    {"only_spaces", "EXT_WDR=   \n", "EXT_WDR", ""},
    {"high_byte_ends_the_value", "EXT_WDR=3\xc3\xa9x\n", "EXT_WDR", "3"},
    {"value_holds_an_equals_sign", "EXT_WDR=a=b\n", "EXT_WDR", "a=b"},
    {"last_line_without_line_feed", "A=1\nEXT_WDR=3", "EXT_WDR", "3"},
    {"no_line_with_the_name", "IMG_BRIGHTNESS=128\n", "EXT_WDR", "keep"},
    {"empty_file", "", "EXT_WDR", "keep"},
    {"empty_name_matches_any_line", "#c=1\nA\nB=7\n", "", "7"},
    // A line is read in pieces that fill the line buffer, and each piece is a line of its own.
    {"rest_of_a_long_comment", "#" + std::string(kLineSize - 2, 'c') + "EXT_WDR=4\n", "EXT_WDR",
     "4"},
};

// The row names become part of the test names, where GoogleTest takes only letters, digits and
// underscores and needs each to be unique; hence no spaces in them, unlike the names passed to
// SCOPED_TRACE further down.
INSTANTIATE_TEST_SUITE_P(LineAccess, FgetTable, testing::ValuesIn(fget_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LineAccess, FgetCutsTheValueToTheDestination) {
    unit::temp_folder folder;
    std::string path = folder.file("conf.img");
    write_file(path, "LONG=" + std::string(200, 'v') + "\n");
    // The 16 extra bytes are a guard area: the call is told only kSettingBufferSize, so these must
    // still hold '#' afterwards.
    char dest[kSettingBufferSize + 16];
    std::memset(dest, '#', sizeof dest);
    EXPECT_EQ(sysconf_fget(path.c_str(), "LONG", dest, kSettingBufferSize), 0);
    EXPECT_EQ(std::string(dest), std::string(kSettingBufferSize - 1, 'v'));
    EXPECT_EQ(std::string(dest + kSettingBufferSize, sizeof dest - kSettingBufferSize),
              std::string(sizeof dest - kSettingBufferSize, '#'))
        << "written past the destination";
    // A size of 1 has room for the terminator alone. dest[1] still holds the 'v' of the call
    // above, so this check depends on running after it.
    EXPECT_EQ(sysconf_fget(path.c_str(), "LONG", dest, 1), 0);
    EXPECT_EQ(dest[0], '\0');
    EXPECT_EQ(dest[1], 'v');
}

TEST(LineAccess, FgetFailures) {
    unit::temp_folder folder;
    std::string path = folder.file("conf.img");
    write_file(path, "A=1\n");
    char dest[kSettingBufferSize] = "keep";
    struct row {
        const char *name;
        const char *path;
        const char *setting;
        // Rows that pass a destination all share the one buffer, so a write by any of them shows
        // up in the "keep" check.
        char *dest;
        std::string message;
    };
    const std::string missing = folder.file("missing.img");
    const row rows[] = {
        {"no path", nullptr, "A", dest, "invalid args.\n"},
        {"no name", path.c_str(), nullptr, dest, "invalid args.\n"},
        {"no destination", path.c_str(), "A", nullptr, "invalid args.\n"},
        {"missing file", missing.c_str(), "A", dest,
         "can not open sysconf file " + missing + ".\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        int result = 0;
        // The size is taken from the outer array; r.dest is a pointer, and its sizeof would be
        // that of a pointer.
        EXPECT_EQ(stderr_of([&] { result = sysconf_fget(r.path, r.setting, r.dest, sizeof dest); }),
                  r.message);
        EXPECT_EQ(result, -1);
        EXPECT_STREQ(dest, "keep");
    }
}

// --- replacing a setting ---

struct fset_case {
    const char *name;
    std::string before;
    std::string after;
};

void PrintTo(const fset_case &c, std::ostream *out) {
    *out << c.name;
}

class FsetTable : public testing::TestWithParam<fset_case> {};

// Each row sets lumin.enable to 0. A file with no matching line also counts as success and must
// come out unchanged.
TEST_P(FsetTable, ReplacesEveryMatchingLine) {
    const fset_case &c = GetParam();
    unit::temp_folder folder;
    std::string path = folder.file("conf.trig");
    write_file(path, c.before);
    int result = -1;
    EXPECT_EQ(stderr_of([&] { result = sysconf_fset(path.c_str(), "lumin.enable", "0"); }), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(read_file(path), c.after);
    // The settings file must be the only entry left, so a temporary copy made during the save may
    // not stay behind.
    EXPECT_EQ(folder_names(folder.path()), std::vector<std::string>{"conf.trig"});
}

// Longer than the line buffer: it is copied in pieces.
const std::string long_line = "other=" + std::string(2 * kLineSize, 'o') + "\n";

// Must stay below long_line: objects in one file are initialized in order of definition, and these
// rows copy that string. In a matching line the text up to the equals sign is kept and the rest
// becomes the new value and a line feed, so "lumin.enable =1" turns into "lumin.enable =0". An
// unmatched last line such as "tail" gains no line feed.
const fset_case fset_cases[] = {
    {"plain", "lumin.enable=1\n", "lumin.enable=0\n"},
    {"quotes_and_comment_dropped", "lumin.enable=\"1\" # on\n", "lumin.enable=0\n"},
    {"text_before_the_equals_sign_stays", "lumin.enable =1\n", "lumin.enable =0\n"},
    {"every_matching_line", "lumin.enable=1\nx=2\nlumin.enable=1\n",
     "lumin.enable=0\nx=2\nlumin.enable=0\n"},
    {"longer_name_matches", "lumin.enable.x=1\n", "lumin.enable.x=0\n"},
    {"no_line_with_the_name", "a=1\n# lumin.enable=1\nlumin.enable\n x lumin.enable=1\n",
     "a=1\n# lumin.enable=1\nlumin.enable\n x lumin.enable=1\n"},
    {"last_line_gains_a_line_feed", "a=1\nlumin.enable=1", "a=1\nlumin.enable=0\n"},
    {"other_lines_byte_for_byte", "# head\r\n\nb = 2 \t\n\xff\xfe=raw\nlumin.enable=1\ntail",
     "# head\r\n\nb = 2 \t\n\xff\xfe=raw\nlumin.enable=0\ntail"},
    {"long_other_line_whole", long_line + "lumin.enable=1\n" + long_line,
     long_line + "lumin.enable=0\n" + long_line},
    {"empty_file", "", ""},
};

INSTANTIATE_TEST_SUITE_P(LineAccess, FsetTable, testing::ValuesIn(fset_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LineAccess, FsetFailures) {
    unit::temp_folder folder;
    std::string path = folder.file("conf.trig");
    write_file(path, "lumin.enable=1\n");
    // A path whose temporary name would not fit its buffer is refused; the file stays.
    std::string deep = folder.path();
    // Each round adds 21 characters and creates that one level, since mkdir does not make missing
    // parents. The loop ends once the folder's path alone has reached kTempPathSize.
    while (deep.size() < kTempPathSize) {
        deep += "/" + std::string(20, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    std::string long_path = deep + "/conf.trig";
    // The file really exists, so the refusal of this row comes from the length of its path and not
    // from a failed open.
    write_file(long_path, "lumin.enable=1\n");
    const std::string missing = folder.file("missing.trig");
    struct row {
        const char *name;
        const char *path;
        const char *setting;
        const char *value;
        std::string message;
    };
    const row rows[] = {
        {"no path", nullptr, "lumin.enable", "0", "invalid args.\n"},
        {"no name", path.c_str(), nullptr, "0", "invalid args.\n"},
        {"no value", path.c_str(), "lumin.enable", nullptr, "invalid args.\n"},
        {"missing file", missing.c_str(), "lumin.enable", "0",
         "can not open sysconf file " + missing + ".\n"},
        {"path too long for the copy", long_path.c_str(), "lumin.enable", "0",
         "can not create a temp file for write.\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        int result = 0;
        EXPECT_EQ(stderr_of([&] { result = sysconf_fset(r.path, r.setting, r.value); }), r.message);
        EXPECT_EQ(result, -1);
        // Both existing files are compared after every row, including rows that name neither, and
        // a failed call must not create the missing one.
        EXPECT_EQ(read_file(path), "lumin.enable=1\n");
        EXPECT_EQ(read_file(long_path), "lumin.enable=1\n");
        EXPECT_FALSE(unit::exists(missing));
    }
    EXPECT_EQ(folder_names(deep), std::vector<std::string>{"conf.trig"});
}

// --- the sensor type of /sysconf/conf.img ---

using SandboxedSnrType = unit::Sandboxed;

// GetSnrType takes no path, so each row rewrites the fixed file before the call. A missing setting
// and text without digits both succeed with 0, which a caller cannot tell from a stored 0.
TEST_F(SandboxedSnrType, ReadsTheDecimalNumber) {
    struct row {
        const char *name;
        const char *content;
        int type;
    };
    const row rows[] = {
        {"type 2", "IMG_BRIGHTNESS=128\nSNR_TYPE=2\n", 2},
        {"missing setting gives 0", "IMG_BRIGHTNESS=128\n", 0},
        {"sign and trailing text", "SNR_TYPE=-3x\n", -3},
        {"no digits", "SNR_TYPE=abc\n", 0},
        {"clamped above", "SNR_TYPE=99999999999\n", INT_MAX},
        {"clamped below", "SNR_TYPE=-99999999999\n", INT_MIN},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        write_file(sys_conf, r.content);
        // No row expects 77, so a result of 0 has to be written by the call and cannot be left
        // over.
        int type = 77;
        int result = -1;
        EXPECT_EQ(stderr_of([&] { result = GetSnrType(&type); }), "");
        EXPECT_EQ(result, 0);
        EXPECT_EQ(type, r.type);
    }
    std::remove(sys_conf);
}

TEST_F(SandboxedSnrType, AMissingFileLeavesTheTargetAlone) {
    // The outcome of remove is ignored because the file may already be absent; this way the test
    // does not rely on the one above having cleaned up.
    std::remove(sys_conf);
    int type = 77;
    int result = 0;
    // Two messages are expected in this order: the one sysconf_fget prints for a file it cannot
    // open, then the one GetSnrType adds on seeing that failure.
    EXPECT_EQ(stderr_of([&] { result = GetSnrType(&type); }),
              "can not open sysconf file /sysconf/conf.img.\nsysconf_fget SNR_TYPE failed!\n");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(type, 77);
}

} // namespace
