// The responder's other parts: its answers read back, the sender limits, its configuration's
// values, and the interfaces it reads from the system.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "answer_scope.h"
#include "discovery_config.h"
#include "endpoint_id.h"
#include "net_interfaces.h"
#include "sender_limit.h"
#include "wsd_answer.h"
#include "wsd_message.h"

namespace {

const std::uint8_t kVictim[4] = {192, 0, 2, 7};

void add_address(net_interface &interface, const char *text, unsigned prefix_length) {
    net_address &address = interface.addresses[interface.address_count++];
    address.family = std::strchr(text, ':') != nullptr ? AF_INET6 : AF_INET;
    ASSERT_EQ(inet_pton(address.family, text, address.bytes), 1) << text;
    address.prefix_length = prefix_length;
    std::snprintf(address.text, sizeof address.text, "%s", text);
}

// The loopback (index 1) and a LAN interface (index 2) of 198.51.100.0/25 and 2001:db8::/64.
net_interfaces two_interfaces() {
    net_interfaces all{};
    all.count = 2;
    all.items[0].index = 1;
    add_address(all.items[0], "127.0.0.1", 8);
    add_address(all.items[0], "::1", 128);
    all.items[1].index = 2;
    add_address(all.items[1], "198.51.100.7", 25);
    add_address(all.items[1], "fe80::7", 64);
    add_address(all.items[1], "2001:db8::7", 64);
    return all;
}

TEST(AnswerScope, OnlyASenderOnTheNetworkOfTheInterfaceItCameByIsAnswered) {
    net_interfaces served = two_interfaces();
    struct row {
        unsigned arrival;
        const char *sender;
        unsigned answered_on; // 0: not answered
    } rows[] = {
        {2, "198.51.100.9", 2},   {2, "198.51.100.127", 2},
        {2, "198.51.100.128", 0}, // just past the /25
        {2, "203.0.113.5", 0},    // routed in from elsewhere
        {2, "127.0.0.1", 0},      // a loopback source on the LAN
        {1, "198.51.100.9", 0},   // a LAN sender seen on the loopback
        {1, "127.0.0.5", 1},      {1, "::1", 1},
        {2, "2001:db8::99", 2},   {2, "2001:db8:1::99", 0},
        {2, "fe80::1234", 2},   // link-local: on the link it came by
        {3, "198.51.100.9", 0}, // an interface not served
        {0, "198.51.100.9", 0}, // no arrival told
    };
    for (const row &r : rows) {
        std::uint8_t sender[16];
        int family = std::strchr(r.sender, ':') != nullptr ? AF_INET6 : AF_INET;
        ASSERT_EQ(inet_pton(family, r.sender, sender), 1);
        const net_interface *way = answering_interface(served, r.arrival, family, sender);
        EXPECT_EQ(way == nullptr ? 0u : way->index, r.answered_on)
            << r.sender << " on " << r.arrival;
    }
}

TEST(AnswerScope, AnAnswerNamesItsOwnInterfacesAddressesAndLoopbackOnesOnlyToALoopbackPeer) {
    net_interfaces all = two_interfaces();
    char out[kXAddrsBytes];
    EXPECT_EQ(write_xaddrs(all.items[1], AF_INET6, false, 8081, "/onvif/device_service", out), 2u);
    EXPECT_STREQ(out, "http://[2001:db8::7]:8081/onvif/device_service "
                      "http://198.51.100.7:8081/onvif/device_service");
    EXPECT_EQ(write_xaddrs(all.items[1], AF_INET, false, 0, "/d", out), 2u);
    EXPECT_STREQ(out, "http://198.51.100.7/d http://[2001:db8::7]/d");
    EXPECT_EQ(write_xaddrs(all.items[0], AF_INET, true, 0, "/d", out), 2u);
    EXPECT_STREQ(out, "http://127.0.0.1/d http://[::1]/d");
    EXPECT_TRUE(loopback_interface(all.items[0]));
    EXPECT_FALSE(loopback_interface(all.items[1]));
    // Should a loopback address sit on a LAN interface, a LAN peer is still not told of it.
    add_address(all.items[1], "127.0.0.2", 8);
    write_xaddrs(all.items[1], AF_INET, false, 0, "/d", out);
    EXPECT_EQ(std::string(out).find("127."), std::string::npos) << out;
    EXPECT_EQ(write_xaddrs(all.items[0], AF_INET, false, 0, "/d", out), 0u);
    EXPECT_STREQ(out, "");
    // The most addresses and the longest path still fit.
    net_interface full{};
    for (std::size_t i = 0; i < kMaxInterfaceAddresses; ++i)
        add_address(full, "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", 128);
    std::string path(kMaxServicePathBytes, 'p');
    path[0] = '/';
    EXPECT_EQ(write_xaddrs(full, AF_INET6, false, 65535, path, out), kMaxInterfaceAddresses);
}

TEST(WsdAnswer, AMatchIsAWellFormedEnvelopeThatRelatesToTheProbe) {
    static answer_text out;
    wsd_identity identity{"urn:uuid:1", "onvif://www.onvif.org/name/Cam",
                          "http://192.0.2.1/onvif/device_service", 5, 0};
    write_wsd_message(out, wsd_message::probe_matches, identity, "urn:uuid:2", "uuid:probe<&>");
    ASSERT_FALSE(out.full());
    static soap_document document;
    ASSERT_EQ(document.decode(out.text()), decode_error::none) << out.text();
    EXPECT_EQ(document.at(document.operation()).name, "ProbeMatches");
    std::size_t relates = document.child(document.header(), kAddressingNamespace, "RelatesTo");
    ASSERT_NE(relates, kNoElement);
    EXPECT_EQ(document.at(relates).text, "uuid:probe<&>");
    std::size_t match = document.child(document.operation(), kDiscoveryNamespace, "ProbeMatch");
    std::size_t types = document.child(match, kDiscoveryNamespace, "Types");
    ASSERT_NE(types, kNoElement);
    // Our own answer names the types so that our own matcher takes them.
    bool declared = false;
    EXPECT_EQ(document.namespace_of(types, "dn", declared), kServedTypes[0].ns);
    EXPECT_TRUE(declared);
    EXPECT_EQ(identity.message_number, 1u);
    // A Bye says who leaves and nothing more.
    write_wsd_message(out, wsd_message::bye, identity, "urn:uuid:3", {});
    ASSERT_EQ(document.decode(out.text()), decode_error::none);
    EXPECT_EQ(document.at(document.operation()).name, "Bye");
    EXPECT_EQ(out.text().find("XAddrs"), std::string_view::npos);
    EXPECT_EQ(identity.message_number, 2u);
}

TEST(SenderLimit, ASenderGetsItsBurstThenOneAPeriod) {
    sender_limit limit;
    for (unsigned i = 0; i < kSenderBurst; ++i)
        EXPECT_TRUE(limit.allow(kVictim, 4, 1000));
    EXPECT_FALSE(limit.allow(kVictim, 4, 1000));
    EXPECT_FALSE(limit.allow(kVictim, 4, 1000 + kSenderRefillMs - 1));
    EXPECT_TRUE(limit.allow(kVictim, 4, 1000 + kSenderRefillMs));
    EXPECT_FALSE(limit.allow(kVictim, 4, 1000 + kSenderRefillMs));
    // Another sender has its own bucket.
    const std::uint8_t other[4] = {192, 0, 2, 8};
    EXPECT_TRUE(limit.allow(other, 4, 1000 + kSenderRefillMs));
}

TEST(SenderLimit, AFullTableNeitherGrowsNorForgetsABusySender) {
    sender_limit limit;
    std::uint64_t now = 5000;
    std::uint8_t address[4] = {10, 0, 0, 0};
    for (std::size_t i = 0; i < kMaxSenders; ++i) {
        address[3] = static_cast<std::uint8_t>(i);
        ASSERT_TRUE(limit.allow(address, 4, now));
    }
    address[2] = 1;
    EXPECT_FALSE(limit.allow(address, 4, now)) << "a newcomer to a table of busy senders";
    // Once a sender's bucket has refilled, its place may be taken.
    now += kSenderRefillMs;
    EXPECT_TRUE(limit.allow(address, 4, now));
}

TEST(SenderLimit, AllSendersTogetherAreBounded) {
    sender_limit limit;
    unsigned allowed = 0;
    // Senders that come and go within the table, all at one moment.
    std::uint8_t address[16] = {0x20, 0x01, 0x0d, 0xb8};
    for (unsigned i = 0; i < 4 * kAllBurst; ++i) {
        address[15] = static_cast<std::uint8_t>(i % kMaxSenders);
        allowed += limit.allow(address, 16, 100) ? 1 : 0;
    }
    EXPECT_EQ(allowed, kAllBurst);
}

// Forged senders flooding from a few dozen addresses (about 2,000 matching Probes a second between
// them) while an honest client probes once a second from an address of its own: the client is
// answered nearly every time, whatever the key, and the bound over all still holds.
TEST(SenderLimit, AQuietSenderIsAnsweredWhileForgedSendersFlood) {
    constexpr unsigned kForged = 50;
    constexpr std::uint64_t kRunMs = 20000;
    const std::uint8_t honest[4] = {10, 0, 1, 1};
    unsigned asked = 0, answered = 0;
    for (std::uint64_t key : {1ull, 2ull, 3ull, 4ull, 0x9e3779b97f4a7c15ull}) {
        sender_limit limit(key);
        unsigned forged_answers = 0, honest_answers = 0;
        std::uint8_t forged[4] = {10, 0, 0, 0};
        for (std::uint64_t now = 0; now < kRunMs; ++now) {
            for (unsigned i = 0; i < 2; ++i) {
                forged[3] = static_cast<std::uint8_t>((2 * now + i) % kForged);
                forged_answers += limit.allow(forged, 4, now) ? 1 : 0;
            }
            if (now % 1000 == 537) {
                ++asked;
                honest_answers += limit.allow(honest, 4, now) ? 1 : 0;
            }
        }
        answered += honest_answers;
        EXPECT_LE(forged_answers + honest_answers, kAllBurst + kRunMs / kAllRefillMs) << key;
        EXPECT_GE(forged_answers, kRunMs / kBusyRefillMs) << "the flood still gets the rest";
    }
    EXPECT_GE(answered * 100, asked * 95) << answered << " of " << asked;
}

TEST(DiscoveryConfig, ValuesItCannotUseKeepTheDefault) {
    discovery_config config;
    EXPECT_TRUE(set_port(config, "8081"));
    EXPECT_EQ(config.port, 8081u);
    for (const char *bad : {"0", "65536", "80x", "", "123456"})
        EXPECT_FALSE(set_port(config, bad)) << bad;
    EXPECT_EQ(config.port, 8081u);
    EXPECT_TRUE(set_path(config, "/onvif/device_service"));
    for (const char *bad : {"onvif", "/a b", "/a?b", "/a\"b", "/<x>"})
        EXPECT_FALSE(set_path(config, bad)) << bad;
    EXPECT_STREQ(config.path, "/onvif/device_service");
    EXPECT_TRUE(set_uuid(config, "0A1B2C3D-0000-5000-8000-000000000001"));
    for (const char *bad :
         {"0a1b2c3d00005000800000000000000001", "0a1b2c3d-0000-5000-8000-00000000000g",
          "urn:uuid:0a1b2c3d-0000-5000-8000-000000000001"})
        EXPECT_FALSE(set_uuid(config, bad)) << bad;
    char segment[32];
    escape_segment("Cam 1/ä", segment, sizeof segment);
    EXPECT_STREQ(segment, "Cam%201%2F%C3%A4");
}

TEST(EndpointId, TheDerivedUuidIsStableAndTellsAddressesApart) {
    const std::uint8_t first[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    const std::uint8_t second[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    char a[kUuidTextBytes], b[kUuidTextBytes], c[kUuidTextBytes];
    derived_uuid(first, 6, a);
    derived_uuid(first, 6, b);
    derived_uuid(second, 6, c);
    EXPECT_STREQ(a, b);
    EXPECT_STRNE(a, c);
    discovery_config config;
    EXPECT_TRUE(set_uuid(config, a)) << a;
    EXPECT_EQ(a[14], '5');
    ASSERT_TRUE(random_uuid(c));
    EXPECT_TRUE(set_uuid(config, c)) << c;
    EXPECT_EQ(c[14], '4');
}

TEST(NetInterfaces, TheSystemsInterfacesWithoutTheLoopback) {
    net_interfaces with{};
    ASSERT_EQ(read_net_interfaces_with_loopback(with), status::ok);
    net_interfaces without{};
    ASSERT_EQ(read_net_interfaces(without), status::ok);
    bool loopback_seen = false;
    for (std::size_t i = 0; i < with.count; ++i) {
        for (std::size_t a = 0; a < with.items[i].address_count; ++a) {
            const net_address &address = with.items[i].addresses[a];
            if (std::strcmp(address.text, "127.0.0.1") == 0 ||
                std::strcmp(address.text, "::1") == 0)
                loopback_seen = true;
            EXPECT_LE(address.prefix_length, address.family == AF_INET ? 32u : 128u);
        }
    }
    EXPECT_TRUE(loopback_seen) << "the test's machine has its loopback up";
    // One fewer without the loopback, unless the machine has more interfaces than are kept.
    if (with.count < kMaxInterfaces) {
        EXPECT_EQ(without.count + 1, with.count);
    }
    for (std::size_t i = 0; i < without.count; ++i) {
        const net_interface &interface = without.items[i];
        EXPECT_NE(interface.index, 0u) << interface.name;
        for (std::size_t a = 0; a < interface.address_count; ++a) {
            EXPECT_STRNE(interface.addresses[a].text, "127.0.0.1");
            EXPECT_STRNE(interface.addresses[a].text, "::1");
        }
        char text[3 * kMaxHardwareAddressBytes];
        std::size_t length = hardware_address_text(interface, text);
        EXPECT_EQ(length, interface.hardware_length == 0 ? 0 : 3 * interface.hardware_length - 1);
    }
}

} // namespace
