// Unit tests of the light-sensor switch inside the private sandbox, whose /sysconf and IPC
// namespace are its own: the trigger settings file after each mode word, the luminance message
// on the queue with the fixed key, and the queue reader of tools/.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <sys/ipc.h>
#include <sys/msg.h>

#include "sandbox_support.h"
#include "light_sensor.h"
#include "settings_lines.h"

namespace {

using unit::format;
using unit::read_file;
using unit::stderr_of;
using unit::write_file;

// Drives config_light_sensor against a real settings file and a real System V queue, then compares
// the file text, stderr, the result and the waiting messages. The fixture removes the queue before
// and after each test, so a "Creat queue id" line shows that the call under test made it. Lookups
// use msgget without IPC_CREAT, which finds a queue but never makes one. The last test feeds the
// reader process through config_light_sensor and then by plain msgsnd.
constexpr key_t kLuminanceKey = 9281616;
constexpr long kLuminanceType = 9281629;
const std::string kTriggerFile = "/sysconf/conf.trig";

// The data of a luminance message: the word 8 in host byte order, then 12 zero bytes.
std::string luminance_data() {
    std::string data(16, '\0');
    std::int32_t word = 8;
    // Copying the word's bytes keeps the host's own order: a little-endian machine gives 08 00 00
    // 00, followed by the zeros the string was filled with.
    std::memcpy(data.data(), &word, sizeof word);
    return data;
}

class SandboxedLightSensor : public unit::Sandboxed {
  protected:
    void SetUp() override {
        unit::Sandboxed::SetUp();
        remove_queue();
    }
    void TearDown() override {
        remove_queue();
        // The result is ignored because a test may leave no file. The missing-file test expects
        // /sysconf to be empty, so what other tests wrote must go.
        std::remove(kTriggerFile.c_str());
    }
    static void remove_queue() {
        // Without flags msgget fails when no queue has the key, so this may run whether or not a
        // test made one. Zero is a valid queue id, hence >= 0 below.
        int queue = msgget(kLuminanceKey, 0);
        if (queue >= 0)
            msgctl(queue, IPC_RMID, nullptr);
    }
    // The data of every luminance message waiting, each taken with room to spare.
    static std::vector<std::string> take_messages(int queue) {
        std::vector<std::string> messages;
        struct {
            long type;
            char data[256];
        } record{};
        ssize_t got;
        // IPC_NOWAIT makes msgrcv fail once no message of the type is left, which ends the loop
        // instead of blocking. The size leaves out the type field, and 256 bytes let a message
        // longer than 16 show its real length in the comparison.
        while ((got = msgrcv(queue, &record, sizeof record.data, kLuminanceType, IPC_NOWAIT)) >= 0)
            messages.emplace_back(record.data, static_cast<std::size_t>(got));
        return messages;
    }
};

TEST_F(SandboxedLightSensor, ModeWordsSetTheSwitchAndAnnounceIt) {
    struct row {
        const char *word;
        const char *before;
        const char *after;
    };
    // Each row starts from the opposite value, so the switch has to change, and the comment and
    // motion lines show that the rest of the file is kept.
    const row rows[] = {
        {"auto", "# trigger\nmotion.enable=1\nlumin.enable=0\n",
         "# trigger\nmotion.enable=1\nlumin.enable=1\n"},
        {"ae", "# trigger\nmotion.enable=1\nlumin.enable=1\n",
         "# trigger\nmotion.enable=1\nlumin.enable=0\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.word);
        // Otherwise the second row would find the first row's queue, and the "Creat" line would
        // not be printed.
        remove_queue();
        write_file(kTriggerFile, r.before);
        int result = -1;
        std::string first = stderr_of([&] { result = config_light_sensor(r.word); });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(read_file(kTriggerFile), r.after);
        int queue = msgget(kLuminanceKey, 0);
        ASSERT_GE(queue, 0) << "no luminance queue";
        EXPECT_EQ(first, format("Creat queue id:%ld\n", queue) + format("queue id:%ld\n", queue));
        msqid_ds info{};
        ASSERT_EQ(msgctl(queue, IPC_STAT, &info), 0);
        EXPECT_EQ(info.msg_perm.mode & 0777, 0666u);

        // The queue exists now; the message is the same for both words and is not taken.
        EXPECT_EQ(stderr_of([&] { config_light_sensor(r.word); }), format("queue id:%ld\n", queue));
        EXPECT_EQ(take_messages(queue),
                  (std::vector<std::string>{luminance_data(), luminance_data()}));
    }
}

TEST_F(SandboxedLightSensor, OtherWordsTouchNothing) {
    const std::string content = "lumin.enable=0\n";
    for (const char *word : {"AUTO", "AE", "Auto", "ae ", " auto", "auto\n", "", "1"}) {
        SCOPED_TRACE(std::string("\"") + word + "\"");
        write_file(kTriggerFile, content);
        // Taken after the write: a file replaced by one of equal content would pass the text
        // comparison but show another inode.
        ino_t before = unit::inode_of(kTriggerFile);
        int result = -1;
        EXPECT_EQ(stderr_of([&] { result = config_light_sensor(word); }), "");
        EXPECT_EQ(result, 0);
        EXPECT_EQ(unit::inode_of(kTriggerFile), before) << "the file was replaced";
        EXPECT_EQ(read_file(kTriggerFile), content);
        EXPECT_EQ(unit::folder_names("/sysconf"), std::vector<std::string>{"conf.trig"});
        EXPECT_LT(msgget(kLuminanceKey, 0), 0) << "a queue was opened";
    }
}

TEST_F(SandboxedLightSensor, AFileWithoutTheSwitchGainsNoLineButTheMessageGoesOut) {
    const std::string content = "# trigger\nmotion.enable=1\n";
    write_file(kTriggerFile, content);
    int result = -1;
    std::string printed = stderr_of([&] { result = config_light_sensor("auto"); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(read_file(kTriggerFile), content);
    int queue = msgget(kLuminanceKey, 0);
    EXPECT_EQ(printed, format("Creat queue id:%ld\n", queue) + format("queue id:%ld\n", queue));
    EXPECT_EQ(take_messages(queue), std::vector<std::string>{luminance_data()});
}

TEST_F(SandboxedLightSensor, AMissingFileIsReportedAndTheMessageStillGoesOut) {
    int result = -1;
    std::string printed = stderr_of([&] { result = config_light_sensor("ae"); });
    EXPECT_EQ(result, 0);
    int queue = msgget(kLuminanceKey, 0);
    // The order of the text shows that the file is tried before the queue is opened.
    EXPECT_EQ(printed, "can not open sysconf file /sysconf/conf.trig.\n" +
                           format("Creat queue id:%ld\n", queue) + format("queue id:%ld\n", queue));
    EXPECT_FALSE(unit::exists(kTriggerFile));
    EXPECT_EQ(unit::folder_names("/sysconf"), std::vector<std::string>{});
    EXPECT_EQ(take_messages(queue), std::vector<std::string>{luminance_data()});
}

// The queue reader of tools/ prints the 16 data bytes of each luminance message.
TEST_F(SandboxedLightSensor, TheQueueReaderPrintsEachMessage) {
    std::string bytes;
    for (unsigned char c : luminance_data())
        bytes += format(" %02lx", c);
    const std::string line = "type 9281629, 16 bytes:" + bytes + "\n";

    write_file(kTriggerFile, "lumin.enable=0\n");
    unit::tool_process reader(SENSOR_LUMIN_READER, {});
    // The reader has its queue once this line appears, so the messages are sent while it is
    // already running.
    EXPECT_NE(reader.wait_on_stderr("queue id:").find("queue id:"), std::string::npos);
    stderr_of([] {
        config_light_sensor("auto");
        config_light_sensor("ae");
    });
    EXPECT_EQ(reader.wait_on_stdout("type"), line);
    EXPECT_EQ(reader.wait_on_stdout("type"), line);

    // --key: a queue of another key; messages of other types stay for their reader.
    constexpr key_t kOtherKey = 4660;
    unit::tool_process other(SENSOR_LUMIN_READER, {"--key", "0x1234"});
    EXPECT_NE(other.wait_on_stderr("queue id:").find("queue id:"), std::string::npos);
    int queue = msgget(kOtherKey, 0);
    ASSERT_GE(queue, 0);
    struct {
        long type;
        unsigned char data[3];
    } message{kLuminanceType + 1, {1, 2, 3}};
    // The size is the 3 data bytes alone, without the type field or padding. This message goes in
    // first, so the reader has to pass over an older one to reach its own type.
    ASSERT_EQ(msgsnd(queue, &message, sizeof message.data, 0), 0);
    message.type = kLuminanceType;
    ASSERT_EQ(msgsnd(queue, &message, sizeof message.data, 0), 0);
    EXPECT_EQ(other.wait_on_stdout("type"), "type 9281629, 3 bytes: 01 02 03\n");
    other.stop(SIGTERM);
    msqid_ds info{};
    ASSERT_EQ(msgctl(queue, IPC_STAT, &info), 0);
    EXPECT_EQ(info.msg_qnum, 1u);
    // The fixture removes only the queue under kLuminanceKey, so this one has to go here.
    msgctl(queue, IPC_RMID, nullptr);
}

} // namespace
