// The system's interfaces through getifaddrs (see net_interfaces.h).
#include "net_interfaces.h"

#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// getifaddrs' list, freed on every path.
class interface_list {
  public:
    interface_list() {
        if (getifaddrs(&list_) != 0)
            list_ = nullptr;
    }
    ~interface_list() {
        if (list_ != nullptr)
            freeifaddrs(list_);
    }
    interface_list(const interface_list &) = delete;
    interface_list &operator=(const interface_list &) = delete;
    const ifaddrs *first() const { return list_; }

  private:
    ifaddrs *list_ = nullptr;
};

unsigned prefix_of(const std::uint8_t *mask, std::size_t bytes) {
    unsigned length = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        for (std::uint8_t bit = 0x80; bit != 0; bit >>= 1) {
            if ((mask[i] & bit) == 0)
                return length;
            ++length;
        }
    }
    return length;
}

net_interface *entry_for(net_interfaces &out, const char *name) {
    for (std::size_t i = 0; i < out.count; ++i) {
        if (std::strcmp(out.items[i].name, name) == 0)
            return &out.items[i];
    }
    if (out.count == kMaxInterfaces || std::strlen(name) >= kInterfaceNameBytes)
        return nullptr;
    net_interface &added = out.items[out.count++];
    added = {};
    std::memcpy(added.name, name, std::strlen(name) + 1);
    added.index = if_nametoindex(name);
    return &added;
}

void add_address(net_interface &interface, const ifaddrs &entry) {
    if (interface.address_count == kMaxInterfaceAddresses)
        return;
    net_address address{};
    address.family = entry.ifa_addr->sa_family;
    std::size_t bytes = 0;
    if (address.family == AF_INET) {
        bytes = 4;
        std::memcpy(address.bytes, &reinterpret_cast<const sockaddr_in *>(entry.ifa_addr)->sin_addr,
                    bytes);
        if (entry.ifa_netmask != nullptr)
            address.prefix_length =
                prefix_of(reinterpret_cast<const std::uint8_t *>(
                              &reinterpret_cast<const sockaddr_in *>(entry.ifa_netmask)->sin_addr),
                          bytes);
    } else {
        bytes = 16;
        std::memcpy(address.bytes,
                    &reinterpret_cast<const sockaddr_in6 *>(entry.ifa_addr)->sin6_addr, bytes);
        if (entry.ifa_netmask != nullptr)
            address.prefix_length = prefix_of(
                reinterpret_cast<const std::uint8_t *>(
                    &reinterpret_cast<const sockaddr_in6 *>(entry.ifa_netmask)->sin6_addr),
                bytes);
    }
    if (inet_ntop(address.family, address.bytes, address.text, sizeof address.text) == nullptr)
        return;
    interface.addresses[interface.address_count++] = address;
}

void add_hardware(net_interface &interface, const ifaddrs &entry) {
    const auto *link = reinterpret_cast<const sockaddr_ll *>(entry.ifa_addr);
    std::size_t length = link->sll_halen;
    if (length > kMaxHardwareAddressBytes)
        return;
    std::memcpy(interface.hardware, link->sll_addr, length);
    interface.hardware_length = length;
}

status read_interfaces(net_interfaces &out, bool with_loopback) {
    out.count = 0;
    interface_list list;
    if (list.first() == nullptr)
        return status::cannot_open;
    for (const ifaddrs *entry = list.first(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0)
            continue;
        if ((entry->ifa_flags & IFF_LOOPBACK) != 0 && !with_loopback)
            continue;
        int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6 && family != AF_PACKET)
            continue;
        net_interface *interface = entry_for(out, entry->ifa_name);
        if (interface == nullptr)
            continue;
        interface->multicast = (entry->ifa_flags & IFF_MULTICAST) != 0;
        if (family == AF_PACKET)
            add_hardware(*interface, *entry);
        else
            add_address(*interface, *entry);
    }
    return status::ok;
}

} // namespace

bool net_address::link_local() const {
    if (family == AF_INET)
        return bytes[0] == 169 && bytes[1] == 254;
    return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

const net_interface *net_interfaces::first_with_hardware() const {
    for (std::size_t i = 0; i < count; ++i) {
        const net_interface &interface = items[i];
        if (interface.hardware_length != 6)
            continue;
        for (std::size_t b = 0; b < 6; ++b) {
            if (interface.hardware[b] != 0)
                return &interface;
        }
    }
    return nullptr;
}

const net_interface *net_interfaces::by_index(unsigned index) const {
    for (std::size_t i = 0; i < count; ++i) {
        if (items[i].index == index)
            return &items[i];
    }
    return nullptr;
}

status read_net_interfaces(net_interfaces &out) {
    return read_interfaces(out, false);
}

status read_net_interfaces_with_loopback(net_interfaces &out) {
    return read_interfaces(out, true);
}

std::size_t hardware_address_text(const net_interface &interface, char *text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::size_t at = 0;
    for (std::size_t i = 0; i < interface.hardware_length; ++i) {
        if (i > 0)
            text[at++] = ':';
        text[at++] = kDigits[interface.hardware[i] >> 4];
        text[at++] = kDigits[interface.hardware[i] & 0xf];
    }
    text[at] = '\0';
    return at;
}
