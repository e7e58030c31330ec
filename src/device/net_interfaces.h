// The camera's own network interfaces as the system has them now: for each, its name, index,
// hardware address and IPv4 and IPv6 addresses with their prefix lengths. The loopback is left
// out (it is nobody's way to the camera), as are interfaces that are down.
//
// read_net_interfaces() asks the kernel (getifaddrs) and keeps at most kMaxInterfaces interfaces
// of at most kMaxInterfaceAddresses addresses each, in the order the kernel lists them; more are
// left out, never a reason to fail. The result is plain data with no pointers into the system's
// list, so it can be kept and copied. It does no name lookups.
#pragma once

#include <cstddef>
#include <cstdint>

#include "status.h"

inline constexpr std::size_t kMaxInterfaces = 8;
inline constexpr std::size_t kMaxInterfaceAddresses = 8;
inline constexpr std::size_t kInterfaceNameBytes = 16; // IFNAMSIZ, the terminator included
inline constexpr std::size_t kMaxHardwareAddressBytes = 8;
// The longest address text, an IPv6 one (INET6_ADDRSTRLEN), the terminator included.
inline constexpr std::size_t kAddressTextBytes = 46;

struct net_address {
    int family;                   // AF_INET or AF_INET6
    std::uint8_t bytes[16];       // network order; the first 4 for IPv4
    unsigned prefix_length;       // from the netmask: 0 to 32, or to 128
    char text[kAddressTextBytes]; // as inet_ntop writes it
    bool link_local() const;      // 169.254/16 or fe80::/10
};

struct net_interface {
    char name[kInterfaceNameBytes];
    unsigned index;
    std::uint8_t hardware[kMaxHardwareAddressBytes];
    std::size_t hardware_length; // 0 when the interface has none
    bool multicast;              // the interface takes multicast (IFF_MULTICAST)
    net_address addresses[kMaxInterfaceAddresses];
    std::size_t address_count;
};

struct net_interfaces {
    net_interface items[kMaxInterfaces];
    std::size_t count;
    // The first interface's hardware address of 6 bytes, not all zero; NULL when none has one.
    const net_interface *first_with_hardware() const;
    // The interface with this kernel index, NULL when it is not among them.
    const net_interface *by_index(unsigned index) const;
};

// ok, or cannot_open when the kernel's list cannot be had (out is then empty).
status read_net_interfaces(net_interfaces &out);
// With the loopback too, for a program told to serve on it alone (a demo on one machine).
status read_net_interfaces_with_loopback(net_interfaces &out);
// The hardware address as "aa:bb:cc:dd:ee:ff" into text of at least 3 * kMaxHardwareAddressBytes
// bytes; the length written.
std::size_t hardware_address_text(const net_interface &interface, char *text);
