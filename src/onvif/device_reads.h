// The Device service's read-only facts of the camera that recorders read after they find it:
// GetHostname, GetDNS, GetNTP (system_facts), GetScopes (device_scopes) and
// GetNetworkInterfaces (the system's interfaces). Their setting counterparts are not offered,
// and answer as every optional operation the camera lacks does.
#pragma once

#include "network_interfaces.h"
#include "onvif_service.h"

void get_hostname(const soap_document &request, soap_response &response);
void get_dns(const soap_document &request, soap_response &response);
void get_ntp(const soap_document &request, soap_response &response);
void get_scopes(const soap_document &request, soap_response &response);
void get_network_interfaces(const soap_document &request, soap_response &response);

// The camera's serial number where the device file names none: the first hardware address
// (not all zeros) in hexadecimal, which no other camera has; false without one.
bool derived_serial_number(char (&text)[2 * kHardwareAddressBytes + 1]);

// The time servers the camera is set to, which make its clock's type NTP rather than Manual.
bool clock_from_time_servers();
