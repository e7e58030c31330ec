// The least of the ONVIF Media service (http://www.onvif.org/ver10/media/wsdl) a client needs to
// find the image settings: the camera's one video source (GetVideoSources) and one profile naming
// it (GetProfiles, GetProfile), GetStreamUri where the device file names the camera's stream and
// GetSnapshotUri where it names the still picture (neither offered otherwise). Every other
// operation of the service answers as an optional one not implemented (kNotImplemented).
#pragma once

#include <span>
#include <string_view>

#include "onvif_service.h"

inline constexpr int kMediaVersion[2] = {21, 6};
// The service's capabilities, as GetServiceCapabilities and GetServices give them.
inline constexpr std::string_view kMediaCapabilities =
    "<trt:Capabilities><trt:ProfileCapabilities MaximumNumberOfProfiles=\"1\"/>"
    "<trt:StreamingCapabilities RTPMulticast=\"false\" RTP_TCP=\"false\" RTP_RTSP_TCP=\"false\" "
    "NoRTSPStreaming=\"true\"/></trt:Capabilities>";

std::span<const service_operation> media_operations();
