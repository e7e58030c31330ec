// Where the responder answers and what it names (see answer_scope.h).
#include "answer_scope.h"

#include <cstdio>
#include <cstring>

#include <netinet/in.h>

namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The first prefix_length bits of a and b agree.
bool same_prefix(const std::uint8_t *a, const std::uint8_t *b, unsigned prefix_length) {
    unsigned whole = prefix_length / 8;
    if (std::memcmp(a, b, whole) != 0)
        return false;
    unsigned rest = prefix_length % 8;
    if (rest == 0)
        return true;
    auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

bool on_networks_of(const net_interface &interface, int family, const std::uint8_t *sender) {
    if (family == AF_INET6 && sender[0] == 0xfe && (sender[1] & 0xc0) == 0x80)
        return true; // link-local: on the link it came in by, whatever the interface holds
    for (std::size_t a = 0; a < interface.address_count; ++a) {
        const net_address &address = interface.addresses[a];
        if (address.family == family && same_prefix(address.bytes, sender, address.prefix_length))
            return true;
    }
    return false;
}

} // namespace

bool loopback_address(int family, const std::uint8_t *bytes) {
    if (family == AF_INET)
        return bytes[0] == 127;
    static constexpr std::uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(bytes, kLoopback6, sizeof kLoopback6) == 0 ||
           (std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0 && bytes[12] == 127);
}

bool loopback_interface(const net_interface &interface) {
    for (std::size_t a = 0; a < interface.address_count; ++a) {
        if (loopback_address(interface.addresses[a].family, interface.addresses[a].bytes))
            return true;
    }
    return false;
}

const net_interface *answering_interface(const net_interfaces &served, unsigned arrival, int family,
                                         const std::uint8_t *sender) {
    const net_interface *interface = arrival == 0 ? nullptr : served.by_index(arrival);
    if (interface == nullptr || !on_networks_of(*interface, family, sender))
        return nullptr;
    return interface;
}

std::size_t write_xaddrs(const net_interface &interface, int family, bool loopback_peer,
                         unsigned port, std::string_view path, char *out) {
    std::size_t used = 0;
    std::size_t named = 0;
    out[0] = '\0';
    char port_text[12] = "";
    if (port != 0)
        std::snprintf(port_text, sizeof port_text, ":%u", port);
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t a = 0; a < interface.address_count && named < kMaxXAddrs; ++a) {
            const net_address &address = interface.addresses[a];
            if ((pass == 0) != (address.family == family))
                continue;
            bool v6 = address.family == AF_INET6;
            if ((v6 && address.link_local()) ||
                (!loopback_peer && loopback_address(address.family, address.bytes)))
                continue;
            int length =
                std::snprintf(out + used, kXAddrsBytes - used, "%shttp://%s%s%s%s%.*s",
                              named > 0 ? " " : "", v6 ? "[" : "", address.text, v6 ? "]" : "",
                              port_text, static_cast<int>(path.size()), path.data());
            if (length < 0 || static_cast<std::size_t>(length) >= kXAddrsBytes - used) {
                out[used] = '\0';
                return named;
            }
            used += static_cast<std::size_t>(length);
            ++named;
        }
    }
    return named;
}
