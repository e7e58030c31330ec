// onvif-discovery: the camera's WS-Discovery responder. It listens on UDP port kDiscoveryPort of
// the groups 239.255.255.250 and ff02::c on each interface that takes multicast, answers a
// matching Probe or Resolve from a sender on the network of the served interface it came in by
// (within the sender limits) with the device service's address on each of that interface's
// addresses (answer_scope.h), says Hello when it starts and Bye when SIGTERM or SIGINT stops it.
// With DISCOVERABLE=0 in the device file it sends nothing and waits to be stopped.
//
//   onvif-discovery [-4] [-p PORT] [-s PATH] [-u USER] [-i INTERFACE]
//
// -p and -s give the device service's port and path, -u the user to run as when started as root,
// -i the one interface to serve (the loopback too, for a demo on one machine), -4 IPv4 alone (for
// a device service that listens on no IPv6 address: none is named). It runs in the foreground,
// one thread, one poll loop; messages go to standard error.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "answer_scope.h"
#include "discovery_config.h"
#include "endpoint_id.h"
#include "held_answers.h"
#include "net_interfaces.h"
#include "privileges.h"
#include "sender_limit.h"
#include "wsd_answer.h"
#include "wsd_message.h"

namespace {

constexpr unsigned short kDiscoveryPort = 3702;
constexpr char kGroup4[] = "239.255.255.250";
constexpr char kGroup6[] = "ff02::c";
// How long the served interfaces read for the answers are used before they are read again: a
// flood of Probes costs no kernel dump each, and a new address is named within this time.
constexpr std::uint64_t kServedRereadMs = 1000;
// How often the interfaces are looked at again, for one that came up after the start.
constexpr long kRejoinSeconds = 30;

volatile std::sig_atomic_t stopping = 0;

void on_stop(int) {
    stopping = 1;
}

struct responder {
    discovery_config config;
    const char *only_interface = nullptr;
    bool ipv4_only = false;
    char address[9 + kUuidTextBytes] = "urn:uuid:";
    int sockets[2] = {-1, -1}; // IPv4, IPv6
    net_interfaces joined{};   // the interfaces whose groups were joined
    net_interfaces served{};   // those datagrams are answered on, as read at served_read_ms
    std::uint64_t served_read_ms = 0;
    bool served_read = false;
    unsigned long instance_id = 0;
    unsigned long message_number = 0;
    sender_limit limit;
    held_answers held;
    soap_document request;
    answer_text answer;
};

std::uint64_t now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

// With -4, an interface's IPv6 addresses are left out: nothing is named or answered on them.
void keep_ipv4(net_interface &interface) {
    std::size_t kept = 0;
    for (std::size_t a = 0; a < interface.address_count; ++a) {
        if (interface.addresses[a].family == AF_INET)
            interface.addresses[kept++] = interface.addresses[a];
    }
    interface.address_count = kept;
}

status read_interfaces(const responder &self, net_interfaces &out) {
    status result = self.only_interface == nullptr ? read_net_interfaces(out)
                                                   : read_net_interfaces_with_loopback(out);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < out.count; ++i) {
        if (self.only_interface != nullptr &&
            std::strcmp(out.items[i].name, self.only_interface) != 0)
            continue;
        out.items[kept] = out.items[i];
        if (self.ipv4_only)
            keep_ipv4(out.items[kept]);
        ++kept;
    }
    out.count = kept;
    return result;
}

// The served interfaces as read at most kServedRereadMs ago.
const net_interfaces &served_now(responder &self, std::uint64_t now) {
    if (!self.served_read || now - self.served_read_ms >= kServedRereadMs) {
        read_interfaces(self, self.served);
        self.served_read_ms = now;
        self.served_read = true;
    }
    return self.served;
}

// The device service's addresses on interface as a message to peers of family names them
// (answer_scope.h): the default port left out.
void xaddrs_on(const responder &self, const net_interface *interface, int family,
               bool loopback_peer, char *out) {
    out[0] = '\0';
    if (interface == nullptr)
        return;
    unsigned port = self.config.port == kDefaultDevicePort ? 0 : self.config.port;
    write_xaddrs(*interface, family, loopback_peer, port, self.config.path, out);
}

bool send_message(responder &self, int socket, wsd_message kind, std::string_view relates_to,
                  const char *xaddrs, const sockaddr *to, socklen_t to_length,
                  bool spread = false) {
    char message_id[9 + kUuidTextBytes] = "urn:uuid:";
    if (!random_uuid(message_id + 9))
        return false;
    wsd_identity identity{self.address, self.config.scopes, xaddrs, self.instance_id,
                          self.message_number};
    write_wsd_message(self.answer, kind, identity, message_id, relates_to);
    self.message_number = identity.message_number;
    if (self.answer.full())
        return false;
    std::string_view text = self.answer.text();
    if (spread && self.held.hold(socket, text, to, to_length, now_ms() + random_answer_delay_ms()))
        return true;
    return sendto(socket, text.data(), text.size(), 0, to, to_length) ==
           static_cast<ssize_t>(text.size());
}

// Whether a datagram came to a multicast group (its packet information's destination), which
// every camera of the LAN heard at once.
bool came_by_multicast(msghdr &message) {
    for (cmsghdr *entry = CMSG_FIRSTHDR(&message); entry != nullptr;
         entry = CMSG_NXTHDR(&message, entry)) {
        if (entry->cmsg_level == IPPROTO_IP && entry->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(entry), sizeof info);
            return IN_MULTICAST(ntohl(info.ipi_addr.s_addr));
        }
        if (entry->cmsg_level == IPPROTO_IPV6 && entry->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(entry), sizeof info);
            return IN6_IS_ADDR_MULTICAST(&info.ipi6_addr);
        }
    }
    return false;
}

// Hello or Bye to the group of each family on each joined interface, naming that interface's
// own addresses (a loopback one only to the loopback's group).
void announce(responder &self, wsd_message kind) {
    net_interfaces now{};
    read_interfaces(self, now);
    static char xaddrs[kXAddrsBytes];
    for (std::size_t i = 0; i < self.joined.count; ++i) {
        unsigned index = self.joined.items[i].index;
        const net_interface *interface = now.by_index(index);
        bool loopback = interface != nullptr && loopback_interface(*interface);
        if (self.sockets[0] >= 0) {
            xaddrs_on(self, interface, AF_INET, loopback, xaddrs);
            ip_mreqn via{};
            via.imr_ifindex = static_cast<int>(index);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(kDiscoveryPort);
            inet_pton(AF_INET, kGroup4, &to.sin_addr);
            if (setsockopt(self.sockets[0], IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0 ||
                !send_message(self, self.sockets[0], kind, {}, xaddrs,
                              reinterpret_cast<const sockaddr *>(&to), sizeof to))
                std::fprintf(stderr, "onvif-discovery: no announcement on %s (IPv4): %s\n",
                             self.joined.items[i].name, std::strerror(errno));
        }
        if (self.sockets[1] >= 0) {
            xaddrs_on(self, interface, AF_INET6, loopback, xaddrs);
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            to.sin6_port = htons(kDiscoveryPort);
            to.sin6_scope_id = index;
            inet_pton(AF_INET6, kGroup6, &to.sin6_addr);
            if (setsockopt(self.sockets[1], IPPROTO_IPV6, IPV6_MULTICAST_IF, &index,
                           sizeof index) != 0 ||
                !send_message(self, self.sockets[1], kind, {}, xaddrs,
                              reinterpret_cast<const sockaddr *>(&to), sizeof to))
                std::fprintf(stderr, "onvif-discovery: no announcement on %s (IPv6): %s\n",
                             self.joined.items[i].name, std::strerror(errno));
        }
    }
}

int open_socket(int family) {
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int bound = -1;
    // Only the groups this socket joined, on the interfaces it joined them: by default a socket
    // takes every group any other program of the camera joined, on any interface.
    int off = 0;
    if (family == AF_INET) {
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(kDiscoveryPort);
        bound = bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any);
    } else {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &off, sizeof off);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_port = htons(kDiscoveryPort);
        bound = bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any);
    }
    if (bound != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool was_joined(const responder &self, unsigned index) {
    return self.joined.by_index(index) != nullptr;
}

// Joins both groups on every interface that takes multicast, again each kRejoinSeconds for
// interfaces that came up later (a group joined before counts as joined); false when none is.
bool join_groups(responder &self) {
    net_interfaces all{};
    read_interfaces(self, all);
    net_interfaces joined{};
    for (std::size_t i = 0; i < all.count; ++i) {
        const net_interface &interface = all.items[i];
        if (!interface.multicast)
            continue;
        bool ok = false;
        if (self.sockets[0] >= 0) {
            ip_mreqn group{};
            inet_pton(AF_INET, kGroup4, &group.imr_multiaddr);
            group.imr_ifindex = static_cast<int>(interface.index);
            ok = setsockopt(self.sockets[0], IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) ==
                     0 ||
                 errno == EADDRINUSE;
        }
        if (self.sockets[1] >= 0) {
            ipv6_mreq group{};
            inet_pton(AF_INET6, kGroup6, &group.ipv6mr_multiaddr);
            group.ipv6mr_interface = interface.index;
            bool joined6 = setsockopt(self.sockets[1], IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &group,
                                      sizeof group) == 0 ||
                           errno == EADDRINUSE;
            ok = joined6 || ok;
        }
        if (ok)
            joined.items[joined.count++] = interface;
        else if (!was_joined(self, interface.index))
            std::fprintf(stderr, "onvif-discovery: cannot join the groups on %s: %s\n",
                         interface.name, std::strerror(errno));
    }
    for (std::size_t i = 0; i < joined.count; ++i) {
        if (!was_joined(self, joined.items[i].index))
            std::fprintf(stderr, "onvif-discovery: listening on %s\n", joined.items[i].name);
    }
    self.joined = joined;
    return self.joined.count > 0;
}

// The interface a datagram came in on, from its packet information; 0 when not given.
unsigned arrival_index(msghdr &message) {
    for (cmsghdr *entry = CMSG_FIRSTHDR(&message); entry != nullptr;
         entry = CMSG_NXTHDR(&message, entry)) {
        if (entry->cmsg_level == IPPROTO_IP && entry->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(entry), sizeof info);
            return static_cast<unsigned>(info.ipi_ifindex);
        }
        if (entry->cmsg_level == IPPROTO_IPV6 && entry->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(entry), sizeof info);
            return info.ipi6_ifindex;
        }
    }
    return 0;
}

// The sender's address bytes, or 0 for a sender never to be answered (no port, a group or an
// unspecified address: nobody who could have asked).
std::size_t sender_bytes(const sockaddr_storage &from, const std::uint8_t *&bytes) {
    if (from.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(from);
        bytes = reinterpret_cast<const std::uint8_t *>(&v4.sin_addr);
        bool bad = v4.sin_port == 0 || bytes[0] >= 224 || v4.sin_addr.s_addr == 0;
        return bad ? 0 : 4;
    }
    const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(from);
    bytes = reinterpret_cast<const std::uint8_t *>(&v6.sin6_addr);
    bool bad = v6.sin6_port == 0 || bytes[0] == 0xff || IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr);
    return bad ? 0 : 16;
}

void serve_datagram(responder &self, int socket) {
    static char datagram[kMaxDatagramBytes + 1];
    sockaddr_storage from{};
    alignas(cmsghdr) char control[256];
    iovec piece{datagram, sizeof datagram};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received = recvmsg(socket, &message, MSG_DONTWAIT | MSG_TRUNC);
    // A datagram over the bound is dropped unread, whatever it holds.
    if (received <= 0 || static_cast<std::size_t>(received) > kMaxDatagramBytes ||
        (message.msg_flags & MSG_TRUNC) != 0)
        return;
    wsd_request request =
        read_wsd_request({datagram, static_cast<std::size_t>(received)}, self.request);
    if (request.kind == wsd_kind::ignored)
        return;
    wsd_target target{self.config.scopes, self.address};
    bool matches = request.kind == wsd_kind::probe
                       ? probe_matches(self.request, request.operation, target)
                       : resolve_matches(self.request, request.operation, target);
    const std::uint8_t *bytes = nullptr;
    std::size_t length = sender_bytes(from, bytes);
    if (!matches || length == 0)
        return;
    std::uint64_t now = now_ms();
    // Before the limits: a datagram from elsewhere spends nobody's answers.
    const net_interface *way =
        answering_interface(served_now(self, now), arrival_index(message), from.ss_family, bytes);
    if (way == nullptr || !self.limit.allow(bytes, length, now))
        return;
    static char xaddrs[kXAddrsBytes];
    xaddrs_on(self, way, from.ss_family, loopback_address(from.ss_family, bytes), xaddrs);
    wsd_message kind =
        request.kind == wsd_kind::probe ? wsd_message::probe_matches : wsd_message::resolve_matches;
    send_message(self, socket, kind, request.message_id, xaddrs,
                 reinterpret_cast<const sockaddr *>(&from), message.msg_namelen,
                 came_by_multicast(message));
}

// A responder that is not discoverable holds no port.
void stop_listening(responder &self) {
    // Answers held for the sockets about to close go with them.
    self.held.clear();
    for (int &fd : self.sockets) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    self.joined = {};
}

// Opens the sockets and joins the groups; false (nothing open, said why) when neither socket
// opens or no interface takes multicast.
bool start_listening(responder &self) {
    self.sockets[0] = open_socket(AF_INET);
    self.sockets[1] = self.ipv4_only ? -1 : open_socket(AF_INET6);
    if (self.sockets[0] < 0 && self.sockets[1] < 0) {
        std::fprintf(stderr, "onvif-discovery: cannot listen on port %u: %s\n", kDiscoveryPort,
                     std::strerror(errno));
        return false;
    }
    if (!join_groups(self)) {
        std::fprintf(stderr, "onvif-discovery: no interface takes multicast\n");
        stop_listening(self);
        return false;
    }
    return true;
}

bool listening(const responder &self) {
    return self.sockets[0] >= 0 || self.sockets[1] >= 0;
}

// The mode and scopes that onvif.cgi keeps, followed while the responder runs: looked at each
// time the settings folder changes (or at each rejoin where it cannot be watched) and before each
// datagram is answered; a switch of mode is announced by Hello or Bye.
void follow_settings(responder &self) {
    bool was = self.config.discoverable;
    follow_discovery_settings(self.config);
    if (self.config.discoverable && !listening(self)) {
        if (!start_listening(self))
            return;
        announce(self, wsd_message::hello);
        std::fprintf(stderr, "onvif-discovery: %s answering on %zu interface(s)\n", self.address,
                     self.joined.count);
    } else if (!self.config.discoverable && listening(self)) {
        if (was)
            announce(self, wsd_message::bye);
        stop_listening(self);
        std::fprintf(stderr, "onvif-discovery: not discoverable, silent\n");
    }
}

bool parse_options(int argc, char **argv, responder &self) {
    int option;
    while ((option = getopt(argc, argv, "4p:s:u:i:")) != -1) {
        bool used = true;
        if (option == 'p')
            used = set_port(self.config, optarg);
        else if (option == 's')
            used = set_path(self.config, optarg);
        else if (option == 'u')
            used = set_user(self.config, optarg);
        else if (option == 'i')
            self.only_interface = optarg;
        else if (option == '4')
            self.ipv4_only = true;
        else
            used = false;
        if (!used) {
            std::fprintf(stderr, "usage: onvif-discovery [-4] [-p PORT] [-s PATH] [-u USER] "
                                 "[-i INTERFACE]\n");
            return false;
        }
    }
    return optind == argc;
}

bool leave_root(const responder &self) {
    privilege_result result = drop_privileges(self.config.user);
    if (result == privilege_result::kept || result == privilege_result::dropped)
        return true;
    const char *why = result == privilege_result::no_user      ? "no user named (-u USER or "
                                                                 "DISCOVERY_USER in the device file)"
                      : result == privilege_result::unknown    ? "no such user"
                      : result == privilege_result::root_named ? "the user named is root"
                                                               : std::strerror(errno);
    std::fprintf(stderr, "onvif-discovery: refusing to run as root: %s\n", why);
    return false;
}

// The endpoint's address: the device file's UUID, else one derived from the first hardware
// address, else (no interface has one) a random one for this run.
bool choose_address(responder &self) {
    char *uuid = self.address + 9;
    if (self.config.uuid[0] != '\0') {
        std::memcpy(uuid, self.config.uuid, kUuidTextBytes);
        return true;
    }
    net_interfaces all{};
    read_net_interfaces(all);
    const net_interface *first = all.first_with_hardware();
    if (first != nullptr) {
        derived_uuid(first->hardware, first->hardware_length, uuid);
        return true;
    }
    std::fprintf(stderr, "onvif-discovery: no hardware address; a new endpoint UUID each run\n");
    return random_uuid(uuid);
}

// The sender limits' key, new each run: nobody outside can aim forged addresses at the slots
// that tell an honest sender quiet.
bool key_limits(responder &self) {
    std::uint64_t key = 0;
    if (getrandom(&key, sizeof key, 0) != static_cast<ssize_t>(sizeof key))
        return false;
    self.limit = sender_limit(key);
    return true;
}

// The one responder of the process, at namespace scope so that no guarded local static needs
// the C++ runtime.
responder self;

} // namespace

int main(int argc, char **argv) {
    self.config = read_discovery_config();
    if (!parse_options(argc, argv, self) || !leave_root(self))
        return 2;
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigset_t waiting;
    sigprocmask(SIG_BLOCK, &stops, &waiting);
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    if (!self.config.discoverable)
        std::fprintf(stderr, "onvif-discovery: not discoverable, silent\n");
    if (!choose_address(self) || !key_limits(self))
        return 1;
    self.instance_id = static_cast<unsigned long>(time(nullptr));
    int watch = watch_discovery_settings();
    if (self.config.discoverable) {
        if (!start_listening(self))
            return 1;
        announce(self, wsd_message::hello);
        std::fprintf(stderr, "onvif-discovery: %s answering on %zu interface(s)\n", self.address,
                     self.joined.count);
    }
    std::uint64_t rejoin_ms = now_ms() + kRejoinSeconds * 1000;
    while (stopping == 0) {
        pollfd watched[3];
        nfds_t count = 0;
        for (int fd : self.sockets) {
            if (fd >= 0)
                watched[count++] = {fd, POLLIN, 0};
        }
        nfds_t sockets = count;
        if (watch >= 0)
            watched[count++] = {watch, POLLIN, 0};
        // Until the next held answer is due, or the interfaces are looked at again.
        std::uint64_t now = now_ms();
        long next = self.held.send_due(now);
        std::uint64_t until = rejoin_ms > now ? rejoin_ms - now : 0;
        if (next >= 0 && static_cast<std::uint64_t>(next) < until)
            until = static_cast<std::uint64_t>(next);
        const timespec wait{static_cast<time_t>(until / 1000),
                            static_cast<long>(until % 1000) * 1000000};
        int ready = ppoll(watched, count, &wait, &waiting);
        if (ready < 0 && errno != EINTR)
            break;
        if (now_ms() >= rejoin_ms) {
            if (listening(self))
                join_groups(self);
            rejoin_ms = now_ms() + kRejoinSeconds * 1000;
        }
        if (watch >= 0 && (watched[sockets].revents & POLLIN) != 0)
            drain_settings_watch(watch);
        follow_settings(self);
        for (nfds_t i = 0; ready > 0 && i < sockets; ++i) {
            if ((watched[i].revents & POLLIN) == 0)
                continue;
            if (self.config.discoverable && listening(self))
                serve_datagram(self, watched[i].fd);
        }
    }
    if (self.config.discoverable)
        announce(self, wsd_message::bye);
    return 0;
}
