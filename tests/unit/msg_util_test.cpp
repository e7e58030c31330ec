// Unit tests of the System V message-queue wrappers on real queues under keys of this run's own;
// every queue a test makes is removed after it.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "msg_util.h"
#include "sandbox_support.h"

namespace {

using unit::format;
using unit::stderr_of;

// A record as the callers build it: the type field, then the data.
struct record {
    long type;
    char data[16];
};

record make_record(long type, const char *text) {
    record r{};
    r.type = type;
    std::snprintf(r.data, sizeof r.data, "%s", text);
    return r;
}

class MsgUtil : public testing::Test {
  protected:
    void TearDown() override {
        for (int queue : queues_)
            msgctl(queue, IPC_RMID, nullptr);
    }

    // A key no queue has yet, derived from the process so that parallel runs differ.
    key_t fresh_key() {
        for (key_t key = 0x5E000000 | ((getpid() & 0xFFFF) << 8) | next_++;; key = key + 1) {
            if (msgget(key, 0) < 0 && errno == ENOENT)
                return key;
        }
    }
    int private_queue() {
        int queue = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        EXPECT_GE(queue, 0) << std::strerror(errno);
        queues_.push_back(queue);
        return queue;
    }
    void own(int queue) { queues_.push_back(queue); }

    static msqid_ds status(int queue) {
        msqid_ds info{};
        EXPECT_EQ(msgctl(queue, IPC_STAT, &info), 0) << std::strerror(errno);
        return info;
    }

  private:
    std::vector<int> queues_;
    int next_ = 0;
};

TEST_F(MsgUtil, InitCreatesAQueueOnceAndFindsItAfter) {
    key_t key = fresh_key();
    int queue = -1;
    std::string created = stderr_of([&] { queue = Msg_Init(key); });
    ASSERT_GE(queue, 0);
    own(queue);
    EXPECT_EQ(created, format("Creat queue id:%ld\n", queue) + format("queue id:%ld\n", queue));
    EXPECT_EQ(status(queue).msg_perm.mode & 0777, 0666u);

    int again = -1;
    EXPECT_EQ(stderr_of([&] { again = Msg_Init(key); }), format("queue id:%ld\n", queue));
    EXPECT_EQ(again, queue);

    int result = -1;
    EXPECT_EQ(stderr_of([&] { result = Msg_Kill(queue); }), format("Kill queue id:%ld\n", queue));
    EXPECT_EQ(result, 0);
    EXPECT_LT(msgget(key, 0), 0);
    // A queue that is gone already: the removal fails, the result is still 0.
    EXPECT_EQ(stderr_of([&] { result = Msg_Kill(queue); }), format("Kill queue id:%ld\n", queue));
    EXPECT_EQ(result, 0);
}

TEST_F(MsgUtil, SizesCountTheWholeRecordAndTheQueueCarriesTheData) {
    int queue = private_queue();
    record sent = make_record(3, "fifteen chars..");
    EXPECT_EQ(Msg_Send(queue, &sent, sizeof sent), 0);
    EXPECT_EQ(status(queue).msg_cbytes, sizeof sent.data);

    // A room smaller than the message is an error, and the message stays.
    struct {
        long type;
        char data[8];
    } small{};
    EXPECT_EQ(Msg_Rsv(queue, 3, &small, sizeof small), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(status(queue).msg_qnum, 1u);

    record got{};
    EXPECT_EQ(Msg_Rsv(queue, 3, &got, sizeof got), static_cast<int>(sizeof got.data));
    EXPECT_EQ(got.type, 3);
    EXPECT_EQ(std::memcmp(got.data, sent.data, sizeof got.data), 0);
}

TEST_F(MsgUtil, ReceiveReadsTheTypeAsMsgrcvDoes) {
    int queue = private_queue();
    for (long type : {5L, 3L, 7L}) {
        record r = make_record(type, std::to_string(type).c_str());
        ASSERT_EQ(Msg_Send(queue, &r, sizeof r), 0);
    }
    struct row {
        long asked;
        long taken;
    };
    // 7: exactly that type; -4: the lowest type not above 4; 0: the first of any type.
    for (row r : {row{7, 7}, row{-4, 3}, row{0, 5}}) {
        SCOPED_TRACE("type " + std::to_string(r.asked));
        record got{};
        EXPECT_EQ(Msg_Rsv(queue, r.asked, &got, sizeof got), static_cast<int>(sizeof got.data));
        EXPECT_EQ(got.type, r.taken);
        EXPECT_STREQ(got.data, std::to_string(r.taken).c_str());
    }
}

TEST_F(MsgUtil, SendRsvSendsThenTakesTheAnswerOfTheType) {
    int queue = private_queue();
    record answer = make_record(2, "answer");
    ASSERT_EQ(Msg_Send(queue, &answer, sizeof answer), 0);
    record question = make_record(1, "question");
    EXPECT_EQ(Msg_Send_Rsv(queue, 2, &question, sizeof question),
              static_cast<int>(sizeof question.data));
    EXPECT_EQ(question.type, 2);
    EXPECT_STREQ(question.data, "answer");
    // The type argument served the receive only: the question went out as type 1.
    record left{};
    EXPECT_EQ(Msg_Rsv(queue, 1, &left, sizeof left), static_cast<int>(sizeof left.data));
    EXPECT_STREQ(left.data, "question");
}

TEST_F(MsgUtil, SendRsvReturnsAtOnceWhenTheSendFails) {
    int queue = private_queue();
    // A type of 0 cannot be sent; a receive on the empty queue would wait for good.
    record invalid = make_record(0, "never sent");
    auto call = std::async(std::launch::async, [&] {
        int result = Msg_Send_Rsv(queue, 0, &invalid, sizeof invalid);
        return std::make_pair(result, errno);
    });
    if (call.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Removing the queue ends the waiting receive.
        msgctl(queue, IPC_RMID, nullptr);
        call.wait();
        FAIL() << "Msg_Send_Rsv waited for an answer after its send failed";
    }
    auto [result, error] = call.get();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EINVAL);
    EXPECT_EQ(status(queue).msg_qnum, 0u);
}

} // namespace
