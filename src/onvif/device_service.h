// The least of the ONVIF Device service (http://www.onvif.org/ver10/device/wsdl) a client needs
// to find the Imaging service: GetSystemDateAndTime (the camera's clock in UTC, which a client
// needs for its login's Created), GetCapabilities and GetServices (the three services of this
// program at the request's own address), GetServiceCapabilities (the login this program checks)
// and GetDeviceInformation (onvif_site's device file). Every other operation of the service
// answers ter:ActionNotSupported.
#pragma once

#include <span>

#include "onvif_service.h"

// The service's version as GetServices gives it.
inline constexpr int kDeviceVersion[2] = {26, 6};

std::span<const service_operation> device_operations();
