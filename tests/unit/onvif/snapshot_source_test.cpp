// The snapshot program's path: only a plain absolute path that stays below the document root is
// run.
#include <gtest/gtest.h>

#include <string>

#include "snapshot_source.h"

TEST(SnapshotSource, RunsOnlyPlainPathsBelowTheRoot) {
    struct row {
        const char *path;
        bool runs;
    };
    const row rows[] = {
        {"/cgi-bin/snapshot.cgi", true},
        {"/snap_1-a.jpg.cgi", true},
        {"", false},
        {"cgi-bin/snapshot.cgi", false},
        {"/cgi-bin/../../bin/sh", false},
        {"/cgi-bin/./snapshot.cgi", false},
        {"/..", false},
        {"/cgi-bin//snapshot.cgi", false},
        {"/cgi-bin/", false},
        {"/cgi-bin/snapshot.cgi?size=1", false},
        {"/cgi-bin/snap shot.cgi", false},
        {"/cgi-bin/snap%2e.cgi", false},
    };
    for (const row &each : rows)
        EXPECT_EQ(is_program_path(each.path), each.runs) << each.path;
    std::string longest = "/" + std::string(kMaxProgramPathBytes / 2 - 1, 'a');
    EXPECT_TRUE(is_program_path(longest));
    EXPECT_FALSE(is_program_path(longest + "a"));
}
