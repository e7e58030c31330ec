// Where the responder answers and what an answer names. A datagram is answered only on the served
// interface it arrived on, and only when its sender lies on one of that interface's networks (an
// IPv6 link-local sender always does): a Probe from another interface, or one routed in from
// elsewhere, gets nothing. An answer names the device service on the addresses of the interface
// it leaves by alone, and a loopback address only to a loopback client: another machine is never
// told of an address it cannot reach.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "discovery_config.h"
#include "net_interfaces.h"

// Addresses named in one message: enough for every address of an interface, bounded for size.
inline constexpr std::size_t kMaxXAddrs = 8;
// One " http://[address]:port/path": separator, scheme and brackets, address, port, path.
inline constexpr std::size_t kXAddrBytes = 1 + 9 + kAddressTextBytes + 6 + kMaxServicePathBytes;
inline constexpr std::size_t kXAddrsBytes = kMaxXAddrs * kXAddrBytes;

// 127.0.0.0/8, ::1 or an IPv4-mapped loopback address; bytes in network order.
bool loopback_address(int family, const std::uint8_t *bytes);

// The interface holds a loopback address: whoever it reaches is on this machine.
bool loopback_interface(const net_interface &interface);

// The interface among served with kernel index arrival on whose networks the sender lies; NULL
// when there is none (an arrival of 0, not given, is none either).
const net_interface *answering_interface(const net_interfaces &served, unsigned arrival, int family,
                                         const std::uint8_t *sender);

// The device service's address on each of interface's addresses, those of family first;
// link-local IPv6 addresses (which need a zone a URL cannot carry) left out, and loopback ones
// unless loopback_peer. port 0 leaves the port out. Blank-separated into out (of kXAddrsBytes),
// which stays empty when nothing is to be named; the count named.
std::size_t write_xaddrs(const net_interface &interface, int family, bool loopback_peer,
                         unsigned port, std::string_view path, char *out);
