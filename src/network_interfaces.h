// The camera's network interfaces as the system has them: each one's name, hardware address and
// addresses with their prefix lengths, loopback left out, in the kernel's order (by index), so
// that the first hardware address is the same at every request. Read-only; the program never
// changes an interface.
//
// An IPv4 address the kernel holds with a lease time (IFA_F_PERMANENT unset) came from a DHCP
// client that told the kernel its lease; one added without (as busybox udhcpc's script does) is
// indistinguishable from a fixed one and counts as fixed. An IPv6 address with a lifetime came
// from router advertisements or DHCPv6, which this module does not tell apart.
#pragma once

#include <cstddef>

#include <net/if.h>

#include "status.h"

inline constexpr std::size_t kMaxInterfaces = 8;
inline constexpr std::size_t kMaxInterfaceAddresses = 8;
// Ethernet and Wi-Fi; an interface with another kind of hardware address has none here.
inline constexpr std::size_t kHardwareAddressBytes = 6;

struct interface_address {
    int family;              // AF_INET or AF_INET6
    unsigned char bytes[16]; // 4 of them for IPv4
    unsigned prefix_length;
    bool leased; // held with a lifetime (see above)
};

struct network_interface {
    char name[IF_NAMESIZE];
    unsigned index;
    bool up;
    bool has_hardware_address;
    unsigned char hardware_address[kHardwareAddressBytes];
    std::size_t address_count;
    interface_address addresses[kMaxInterfaceAddresses];
};

struct interface_list {
    std::size_t count = 0;
    network_interface items[kMaxInterfaces];
};

// The interfaces into list: ok, or read_failed when the system gives none at all. Interfaces and
// addresses past the bounds are left out.
status read_network_interfaces(interface_list &list);
