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

// The device file's stream is an RTSP server's (rtsp:// or rtsps://), which serves RTP over
// RTSP over TCP as every ONVIF camera's does; any other stream says nothing of RTSP.
bool streams_over_rtsp();
// The service's capabilities, as GetServiceCapabilities and GetServices give them: a snapshot
// and RTSP streaming as the device file names them.
void write_media_capabilities(answer_text &out);

std::span<const service_operation> media_operations();
