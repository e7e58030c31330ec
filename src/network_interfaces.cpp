// The camera's network interfaces (see network_interfaces.h).
#include "network_interfaces.h"

#include <cstring>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// A dump of the kernel's addresses is a few kilobytes; these bound it all the same.
constexpr std::size_t kNetlinkBufferBytes = 16384;
constexpr int kMaxNetlinkReads = 64;
constexpr int kNetlinkWaitSeconds = 1;

network_interface *by_name(interface_list &list, const char *name) {
    for (std::size_t i = 0; i < list.count; ++i) {
        if (std::strcmp(list.items[i].name, name) == 0)
            return &list.items[i];
    }
    if (list.count == kMaxInterfaces || std::strlen(name) >= IF_NAMESIZE)
        return nullptr;
    network_interface &added = list.items[list.count++];
    std::memset(&added, 0, sizeof added);
    std::strcpy(added.name, name);
    added.index = if_nametoindex(name);
    return &added;
}

unsigned prefix_of(const unsigned char *mask, std::size_t size) {
    unsigned bits = 0;
    for (std::size_t i = 0; i < size; ++i) {
        for (unsigned char bit = 0x80; bit != 0; bit >>= 1) {
            if ((mask[i] & bit) == 0)
                return bits;
            ++bits;
        }
    }
    return bits;
}

void add_address(network_interface &into, const sockaddr *address, const sockaddr *mask) {
    if (into.address_count == kMaxInterfaceAddresses)
        return;
    interface_address &added = into.addresses[into.address_count];
    std::memset(&added, 0, sizeof added);
    added.family = address->sa_family;
    if (address->sa_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(address);
        std::memcpy(added.bytes, &v4->sin_addr, 4);
        if (mask != nullptr)
            added.prefix_length =
                prefix_of(reinterpret_cast<const unsigned char *>(
                              &reinterpret_cast<const sockaddr_in *>(mask)->sin_addr),
                          4);
    } else {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(address);
        std::memcpy(added.bytes, &v6->sin6_addr, 16);
        if (mask != nullptr)
            added.prefix_length =
                prefix_of(reinterpret_cast<const unsigned char *>(
                              &reinterpret_cast<const sockaddr_in6 *>(mask)->sin6_addr),
                          16);
    }
    ++into.address_count;
}

void take(interface_list &list, const ifaddrs &entry) {
    if (entry.ifa_addr == nullptr || (entry.ifa_flags & IFF_LOOPBACK) != 0)
        return;
    int family = entry.ifa_addr->sa_family;
    if (family != AF_PACKET && family != AF_INET && family != AF_INET6)
        return;
    network_interface *into = by_name(list, entry.ifa_name);
    if (into == nullptr)
        return;
    into->up = (entry.ifa_flags & IFF_UP) != 0;
    if (family == AF_PACKET) {
        const auto *link = reinterpret_cast<const sockaddr_ll *>(entry.ifa_addr);
        into->index = static_cast<unsigned>(link->sll_ifindex);
        if (link->sll_halen == kHardwareAddressBytes) {
            std::memcpy(into->hardware_address, link->sll_addr, kHardwareAddressBytes);
            into->has_hardware_address = true;
        }
        return;
    }
    add_address(*into, entry.ifa_addr, entry.ifa_netmask);
}

// Marks each address the kernel holds with a lifetime.
void mark_leased(interface_list &list, const ifaddrmsg &message, unsigned flags,
                 const unsigned char *bytes, std::size_t size) {
    if ((flags & IFA_F_PERMANENT) != 0)
        return;
    for (std::size_t i = 0; i < list.count; ++i) {
        network_interface &item = list.items[i];
        if (item.index != message.ifa_index)
            continue;
        for (std::size_t a = 0; a < item.address_count; ++a) {
            interface_address &address = item.addresses[a];
            if (address.family == message.ifa_family &&
                std::memcmp(address.bytes, bytes, size) == 0)
                address.leased = true;
        }
    }
}

void read_address_message(interface_list &list, const nlmsghdr *header) {
    const auto *message = static_cast<const ifaddrmsg *>(NLMSG_DATA(header));
    std::size_t size = message->ifa_family == AF_INET ? 4 : 16;
    unsigned flags = message->ifa_flags;
    const unsigned char *address = nullptr;
    int rest = static_cast<int>(IFA_PAYLOAD(header));
    for (const rtattr *attribute = IFA_RTA(message); RTA_OK(attribute, rest);
         attribute = RTA_NEXT(attribute, rest)) {
        std::size_t length = RTA_PAYLOAD(attribute);
        const auto *data = static_cast<const unsigned char *>(RTA_DATA(attribute));
        if (attribute->rta_type == IFA_FLAGS && length >= sizeof(unsigned))
            std::memcpy(&flags, data, sizeof flags);
        // IPv4's own address is IFA_LOCAL (IFA_ADDRESS is the peer's on a point-to-point link).
        bool own = message->ifa_family == AF_INET ? attribute->rta_type == IFA_LOCAL
                                                  : attribute->rta_type == IFA_ADDRESS;
        if (own && length == size)
            address = data;
    }
    if (address != nullptr)
        mark_leased(list, *message, flags, address, size);
}

// The lifetimes come from the kernel's routing socket; without it every address counts as fixed.
void read_lifetimes(interface_list &list) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return;
    timeval wait{kNetlinkWaitSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    struct {
        nlmsghdr header;
        ifaddrmsg message;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.message.ifa_family = AF_UNSPEC;
    if (send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request)) {
        alignas(nlmsghdr) static char buffer[kNetlinkBufferBytes];
        bool done = false;
        for (int reads = 0; reads < kMaxNetlinkReads && !done; ++reads) {
            ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            int rest = static_cast<int>(got);
            for (const auto *header = reinterpret_cast<const nlmsghdr *>(buffer);
                 NLMSG_OK(header, rest); header = NLMSG_NEXT(header, rest)) {
                if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                if (header->nlmsg_type == RTM_NEWADDR)
                    read_address_message(list, header);
            }
        }
    }
    close(fd);
}

void sort_by_index(interface_list &list) {
    for (std::size_t i = 1; i < list.count; ++i) {
        for (std::size_t j = i; j > 0 && list.items[j].index < list.items[j - 1].index; --j) {
            network_interface held = list.items[j];
            list.items[j] = list.items[j - 1];
            list.items[j - 1] = held;
        }
    }
}

} // namespace

status read_network_interfaces(interface_list &list) {
    list.count = 0;
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0)
        return status::read_failed;
    for (const ifaddrs *entry = all; entry != nullptr; entry = entry->ifa_next)
        take(list, *entry);
    freeifaddrs(all);
    read_lifetimes(list);
    sort_by_index(list);
    return status::ok;
}
