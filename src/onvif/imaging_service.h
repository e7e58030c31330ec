// The ONVIF Imaging service of onvif.cgi (http://www.onvif.org/ver20/imaging/wsdl) over the one
// settings table: each setting whose row names an imaging_element is that element of
// ImagingSettings20, in the program's own steps and words. GetImagingSettings reads the settings
// file as sensor.cgi's report does; SetImagingSettings turns the elements into the web names and
// values sensor.cgi's update mode receives and hands them to that mode's own checks and save
// (ForcePersistence absent or true) or preview string (false); GetOptions gives the ranges and
// words of the rows. The camera has no focus motor: GetMoveOptions and GetStatus answer empty,
// Move and Stop are not supported.
//
// Every operation fills the response and sends it; a refused request changes nothing and sends
// nothing to the image daemon.
#pragma once

#include <span>
#include <string_view>

#include "onvif_service.h"

// The one video source of the camera, as the Media service names it.
inline constexpr std::string_view kVideoSourceToken = "VideoSource_1";

// The service's capabilities, as GetServiceCapabilities and the Device service's GetServices give
// them: no image stabilisation, no presets.
inline constexpr std::string_view kImagingCapabilities =
    "<timg:Capabilities ImageStabilization=\"false\" Presets=\"false\" "
    "AdaptablePreset=\"false\"/>";

// The version of the service's description that it implements, major and minor, as the Device
// service's GetServices gives it.
inline constexpr int kImagingVersion[2] = {19, 6};

// The operations of the service.
std::span<const service_operation> imaging_operations();
