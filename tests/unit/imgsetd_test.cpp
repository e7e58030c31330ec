// Unit tests of the image daemon simulator of tools/ inside the private sandbox, driven by the
// trigger client as sensor.cgi drives the camera's daemon: the line it prints for each message, a
// reply before the message, a reset that restores the factory file, the live settings it keeps for
// the demo's snapshot, and closing at once.
#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

#include "sandbox_support.h"
#include "trigger.h"
#include "trigger_support.h"

namespace {

using unit::call_with_stdout_on_stderr;
using unit::connect_held_until_reply;
using unit::stdout_of;

using SandboxedImgsetd = unit::Sandboxed;
using SandboxedImgsetdDeathTest = unit::Sandboxed;

const std::regex kTimestamp("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ");

TEST_F(SandboxedImgsetd, PrintsEachMessageBehindATimestampAndRemovesItsSocket) {
    unit::tool_process daemon(SENSOR_IMGSETD, {});
    ASSERT_EQ(daemon.wait_on_stderr("listening"), "imgsetd: listening on /tmp/trigger\n");
    EXPECT_EQ(call_imgset("RELOAD=1"), 0);
    EXPECT_EQ(call_imgset(std::string(kTriggerPayloadSize, 'x').c_str()), 0);
    std::string first = daemon.wait_on_stdout("RELOAD");
    std::string second = daemon.wait_on_stdout("xxx");
    int status = daemon.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(unit::exists(kTriggerSocketPath));

    std::smatch stamp;
    ASSERT_TRUE(std::regex_search(first, stamp, kTimestamp, std::regex_constants::match_continuous))
        << first;
    EXPECT_EQ(stamp.suffix().str(), "TYPE=IMAGE,RELOAD=1\n");
    ASSERT_TRUE(
        std::regex_search(second, stamp, kTimestamp, std::regex_constants::match_continuous))
        << second;
    EXPECT_EQ(stamp.suffix().str(),
              "TYPE=IMAGE," + std::string(kTriggerPayloadSize - 1, 'x') + "\n");
    EXPECT_EQ(daemon.rest_of_stdout(), "");
}

TEST_F(SandboxedImgsetd, AReplyReachesTheClientBeforeItSends) {
    unit::tool_process daemon(SENSOR_IMGSETD, {"--reply", "BUSY"});
    ASSERT_EQ(daemon.wait_on_stderr("listening"), "imgsetd: listening on /tmp/trigger\n");
    std::string printed;
    {
        connect_held_until_reply hold(4);
        printed = stdout_of([] { EXPECT_EQ(call_imgset("RESET=1"), 0); });
    }
    EXPECT_EQ(printed, "on_read buf:BUSY\n");
    std::string line = daemon.wait_on_stdout("RESET");
    EXPECT_TRUE(std::regex_search(line, kTimestamp)) << line;
    EXPECT_NE(line.find(" TYPE=IMAGE,RESET=1\n"), std::string::npos) << line;
    daemon.stop(SIGINT);
    EXPECT_FALSE(unit::exists(kTriggerSocketPath));
}

TEST_F(SandboxedImgsetd, AResetRestoresTheFactoryFileKeepingTheStoredLine) {
    unit::temp_folder folder;
    const std::string settings = folder.file("conf.img");
    const std::string factory = folder.file("factory.img");
    unit::write_file(settings, "A=9\nKEEP=60\nB=8\nX=1\n");
    ASSERT_EQ(chmod(settings.c_str(), 0640), 0);
    unit::tool_process daemon(SENSOR_IMGSETD,
                              {"--settings", settings, "--factory", factory, "--keep", "KEEP"});
    ASSERT_EQ(daemon.wait_on_stderr("listening"), "imgsetd: listening on /tmp/trigger\n");
    struct row {
        const char *factory;
        const char *restored;
    };
    const row rows[] = {
        {"A=1\nKEEP=50\nB=2\n", "A=1\nKEEP=60\nB=2\n"},
        // A kept line the factory file lacks is added, after a line end of its own.
        {"A=1", "A=1\nKEEP=60\n"},
    };
    for (const row &r : rows) {
        unit::write_file(factory, r.factory);
        std::string before = unit::read_file(settings);
        EXPECT_EQ(call_imgset("RELOAD=1"), 0);
        daemon.wait_on_stdout("RELOAD");
        EXPECT_EQ(unit::read_file(settings), before) << "only a reset writes";
        EXPECT_EQ(call_imgset("RESET=1"), 0);
        daemon.wait_on_stdout("RESET");
        EXPECT_NE(daemon.wait_on_stdout("[reset").find("[reset: " + settings + " restored from " +
                                                       factory + ", kept KEEP]\n"),
                  std::string::npos);
        EXPECT_EQ(unit::read_file(settings), r.restored) << r.factory;
        EXPECT_EQ(unit::mode_of(settings), 0640u);
        EXPECT_EQ(unit::folder_names(folder.path()),
                  (std::vector<std::string>{"conf.img", "factory.img"}));
    }
    daemon.stop(SIGTERM);
}

// The daemon serves one connection after another, so once a later message is printed, whatever it
// did for the earlier ones is done.
void told(unit::tool_process &daemon, const char *payload) {
    static int marks = 0;
    std::string mark = "MARK=" + std::to_string(++marks);
    EXPECT_EQ(call_imgset(payload), 0);
    EXPECT_EQ(call_imgset(mark.c_str()), 0);
    daemon.wait_on_stdout(mark + "\n");
}

TEST_F(SandboxedImgsetd, KeepsTheSettingsItWasLastToldForThePicture) {
    unit::temp_folder folder;
    const std::string settings = folder.file("conf.img");
    const std::string factory = folder.file("factory.img");
    const std::string live = folder.file("live");
    unit::write_file(settings, "IMG_BRIGHTNESS=128\nIMG_MIRROR=0\nKEEP=60\n");
    unit::write_file(factory, "IMG_BRIGHTNESS=100\nIMG_MIRROR=0\nKEEP=50\n");
    unit::tool_process daemon(SENSOR_IMGSETD, {"--settings", settings, "--factory", factory,
                                               "--keep", "KEEP", "--live", live});
    ASSERT_EQ(daemon.wait_on_stderr("listening"), "imgsetd: listening on /tmp/trigger\n");
    struct row {
        const char *payload;  // what it is told, or NULL for a file stored without telling it
        const char *expected; // the live settings then
    };
    const row rows[] = {
        {"2A_WB_SAVE=1", "IMG_BRIGHTNESS=128\nIMG_MIRROR=0\nKEEP=60\n"},
        // A preview's pairs over them; a key the settings lack is none of the picture's.
        {"IMG_BRIGHTNESS=40,IMG_MIRROR=1,ZOOM=3,", "IMG_BRIGHTNESS=40\nIMG_MIRROR=1\nKEEP=60\n"},
        {nullptr, "IMG_BRIGHTNESS=40\nIMG_MIRROR=1\nKEEP=60\n"},
        {"RELOAD=1", "IMG_BRIGHTNESS=150\nIMG_MIRROR=0\nKEEP=60\n"},
        {"RESET=1", "IMG_BRIGHTNESS=100\nIMG_MIRROR=0\nKEEP=60\n"},
    };
    for (const row &r : rows) {
        if (r.payload == nullptr)
            unit::write_file(settings, "IMG_BRIGHTNESS=150\nIMG_MIRROR=0\nKEEP=60\n");
        else
            told(daemon, r.payload);
        EXPECT_EQ(unit::read_file(live), r.expected) << (r.payload ? r.payload : "stored untold");
    }
    EXPECT_EQ(unit::mode_of(live), 0644u);
    daemon.stop(SIGTERM);
}

TEST_F(SandboxedImgsetdDeathTest, ClosingAtOnceDisconnectsTheClient) {
    unit::tool_process daemon(SENSOR_IMGSETD, {"--close"});
    ASSERT_EQ(daemon.wait_on_stderr("listening"), "imgsetd: listening on /tmp/trigger\n");
    EXPECT_EXIT(
        {
            connect_held_until_reply hold(0);
            call_with_stdout_on_stderr("RELOAD=1");
        },
        testing::ExitedWithCode(1), "^Client disconnected\\.\nError on sending data");
    std::string line = daemon.wait_on_stdout("closed");
    EXPECT_NE(line.find(" [closed at once]\n"), std::string::npos) << line;
    daemon.stop(SIGTERM);
}

} // namespace
