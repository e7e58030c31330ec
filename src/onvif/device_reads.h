// The Device service's read-only facts of the camera that recorders read after they find it:
// GetHostname, GetDNS, GetNTP (system_facts) and GetNetworkInterfaces (the system's interfaces).
// Their setting counterparts are not offered: the camera's firmware keeps its network, which the
// capabilities say (NetworkConfigNotSupported), and they answer as every optional operation the
// camera lacks does.
#pragma once

#include <cstddef>

#include "net_interfaces.h"
#include "onvif_service.h"

// Ethernet's and Wi-Fi's hardware addresses, the ones GetNetworkInterfaces writes.
inline constexpr std::size_t kHardwareAddressBytes = 6;

void get_hostname(const soap_document &request, soap_response &response, const requester &by);
void get_dns(const soap_document &request, soap_response &response, const requester &by);
void get_ntp(const soap_document &request, soap_response &response, const requester &by);
void get_network_interfaces(const soap_document &request, soap_response &response,
                            const requester &by);

// The camera's serial number where the device file names none: the first hardware address
// (not all zeros) in hexadecimal, which no other camera has, and from which the discovery
// responder derives its endpoint's ID too; false without one.
bool derived_serial_number(char (&text)[2 * kHardwareAddressBytes + 1]);

// The time servers the camera is set to, which make its clock's type NTP rather than Manual.
bool clock_from_time_servers();
