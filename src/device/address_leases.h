// Which of the camera's addresses the kernel holds with a lifetime, from its routing socket
// (netlink): an IPv4 address with a lease time came from a DHCP client that told the kernel its
// lease; one added without (as busybox udhcpc's script does) cannot be told from a fixed one. An
// IPv6 address with a lifetime came from router advertisements or DHCPv6, which the kernel does
// not tell apart. Read-only; without the routing socket no address is leased.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kMaxLeases = 32;

struct leased_address {
    unsigned index; // the interface's kernel index
    int family;     // AF_INET or AF_INET6
    std::uint8_t bytes[16];
};

struct address_leases {
    std::size_t count = 0;
    leased_address items[kMaxLeases];
    // The address (4 or 16 bytes by family) of the interface with this index is held with a
    // lifetime.
    bool leased(unsigned index, int family, const std::uint8_t *bytes) const;
};

void read_address_leases(address_leases &leases);
