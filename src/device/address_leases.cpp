// The addresses the kernel holds with a lifetime (see address_leases.h).
#include "address_leases.h"

#include <cstring>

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

// Keeps an address the kernel holds with a lifetime.
void keep_leased(address_leases &leases, const ifaddrmsg &message, unsigned flags,
                 const unsigned char *bytes, std::size_t size) {
    if ((flags & IFA_F_PERMANENT) != 0 || leases.count == kMaxLeases)
        return;
    leased_address &kept = leases.items[leases.count++];
    kept.index = message.ifa_index;
    kept.family = message.ifa_family;
    std::memset(kept.bytes, 0, sizeof kept.bytes);
    std::memcpy(kept.bytes, bytes, size);
}

void read_address_message(address_leases &leases, const nlmsghdr *header) {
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
        keep_leased(leases, *message, flags, address, size);
}

} // namespace

void read_address_leases(address_leases &leases) {
    leases.count = 0;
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
                    read_address_message(leases, header);
            }
        }
    }
    close(fd);
}

bool address_leases::leased(unsigned index, int family, const std::uint8_t *bytes) const {
    std::size_t size = family == AF_INET ? 4 : 16;
    for (std::size_t i = 0; i < count; ++i) {
        const leased_address &item = items[i];
        if (item.index == index && item.family == family &&
            std::memcmp(item.bytes, bytes, size) == 0)
            return true;
    }
    return false;
}
