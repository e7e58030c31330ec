// The ONVIF Device service (http://www.onvif.org/ver10/device/wsdl) as far as a client needs it
// to find the Imaging service and a recorder reads of the camera: GetSystemDateAndTime (the
// camera's clock in UTC, which a client needs for its login's Created, and its local time and
// zone), GetCapabilities and GetServices (the three services of this program at the request's
// own address), GetServiceCapabilities (the login this program checks), GetDeviceInformation
// (onvif_site's device file), and the read-only facts of device_reads. Every other operation of
// the service answers as an optional one not implemented (kNotImplemented).
#pragma once

#include <span>

#include "onvif_service.h"

// The service's version as GetServices gives it.
inline constexpr int kDeviceVersion[2] = {26, 6};

std::span<const service_operation> device_operations();
