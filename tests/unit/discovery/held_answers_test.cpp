// Answers held back before a multicast request is answered: each leaves once due, never before
// an answer held earlier, and what cannot be held is left to be sent at once.
#include <gtest/gtest.h>

#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "held_answers.h"

namespace {

// A UDP socket on the loopback that receives what the table sends to it.
struct receiver {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    receiver() {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    }
    ~receiver() { close(fd); }
    // The datagrams waiting, in the order they came.
    std::string taken() {
        std::string all;
        char buffer[kHeldAnswerBytes];
        ssize_t got;
        while ((got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            all += std::string(buffer, static_cast<std::size_t>(got)) + ";";
        return all;
    }
    const sockaddr *to() const { return reinterpret_cast<const sockaddr *>(&address); }
};

TEST(HeldAnswers, EachLeavesWhenDueAndNeverBeforeOneHeldEarlier) {
    receiver peer;
    int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    static held_answers held;
    EXPECT_EQ(held.send_due(1000), -1);
    ASSERT_TRUE(held.hold(sender, "a", peer.to(), sizeof peer.address, 1300));
    // Due earlier than the one before it: it waits for that one.
    ASSERT_TRUE(held.hold(sender, "b", peer.to(), sizeof peer.address, 1100));
    ASSERT_TRUE(held.hold(sender, "c", peer.to(), sizeof peer.address, 1400));
    EXPECT_EQ(held.send_due(1200), 100);
    EXPECT_EQ(peer.taken(), "");
    EXPECT_EQ(held.send_due(1300), 100);
    EXPECT_EQ(peer.taken(), "a;b;");
    EXPECT_EQ(held.send_due(1400), -1);
    EXPECT_EQ(peer.taken(), "c;");
    // With none held, a new answer takes its own time again.
    ASSERT_TRUE(held.hold(sender, "d", peer.to(), sizeof peer.address, 1450));
    EXPECT_EQ(held.send_due(1400), 50);
    EXPECT_EQ(held.send_due(1450), -1);
    EXPECT_EQ(peer.taken(), "d;");
    close(sender);
}

TEST(HeldAnswers, AFullTableOrALongAnswerIsLeftToBeSentAtOnce) {
    receiver peer;
    static held_answers held;
    for (std::size_t i = 0; i < kMaxHeldAnswers; ++i)
        ASSERT_TRUE(held.hold(peer.fd, "x", peer.to(), sizeof peer.address, 10));
    EXPECT_FALSE(held.hold(peer.fd, "y", peer.to(), sizeof peer.address, 10));
    EXPECT_EQ(held.send_due(10), -1);
    EXPECT_EQ(peer.taken().size(), 2 * kMaxHeldAnswers);
    static const std::string long_answer(kHeldAnswerBytes + 1, 'z');
    EXPECT_FALSE(held.hold(peer.fd, long_answer, peer.to(), sizeof peer.address, 10));
}

TEST(HeldAnswers, DelaysStayWithinTheLongestWait) {
    bool varied = false;
    std::uint64_t first = random_answer_delay_ms();
    for (int i = 0; i < 200; ++i) {
        std::uint64_t delay = random_answer_delay_ms();
        EXPECT_LE(delay, kAppMaxDelayMs);
        varied = varied || delay != first;
    }
    EXPECT_TRUE(varied);
}

} // namespace
