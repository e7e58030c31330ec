// The Media service (see media_service.h).
#include "media_service.h"

#include "imaging_service.h"
#include "onvif_site.h"
#include "text.h"

namespace {

constexpr std::string_view kTrt = kMediaNamespace;
constexpr std::string_view kProfileToken = "Profile_1";
constexpr std::string_view kSourceConfigurationToken = "VideoSourceConfiguration_1";
constexpr std::string_view kEncoderConfigurationToken = "VideoEncoderConfiguration_1";

constexpr soap_fault kNoProfile = {fault_code::sender, "ter:InvalidArgVal", "ter:NoProfile",
                                   "The requested profile does not exist", 0};
constexpr soap_fault kNoSuchStream = {
    fault_code::sender, "ter:InvalidArgVal", "ter:InvalidStreamSetup",
    "The camera streams RTP unicast over RTSP (UDP or TCP) only", 0};

// What the stream's rtsp:// address serves: unicast, its RTP over UDP or interleaved in the
// RTSP connection (which a client negotiates there). Multicast and RTSP over HTTP are not.
constexpr std::string_view kStreams[] = {"RTP-Unicast"};
constexpr std::string_view kTransports[] = {"UDP", "TCP", "RTSP"};

bool one_of(std::span<const std::string_view> words, std::string_view word) {
    for (std::string_view each : words) {
        if (each == word)
            return true;
    }
    return false;
}

// The request's StreamSetup names a stream and transport the address serves; a request without
// one (which older clients send) takes the address as it is.
bool stream_served(const soap_document &request) {
    std::size_t setup = request.child(request.operation(), kTrt, "StreamSetup");
    if (setup == kNoElement)
        return true;
    std::size_t stream = request.child(setup, kOnvifSchemaNamespace, "Stream");
    std::size_t transport = request.child(setup, kOnvifSchemaNamespace, "Transport");
    std::size_t protocol = transport == kNoElement
                               ? kNoElement
                               : request.child(transport, kOnvifSchemaNamespace, "Protocol");
    // A tunnel inside the transport is one more layer the address does not serve.
    std::size_t tunnel = transport == kNoElement
                             ? kNoElement
                             : request.child(transport, kOnvifSchemaNamespace, "Tunnel");
    return stream != kNoElement && protocol != kNoElement && tunnel == kNoElement &&
           one_of(kStreams, trimmed(request.at(stream).text)) &&
           one_of(kTransports, trimmed(request.at(protocol).text));
}

void get_service_capabilities(const soap_document &, soap_response &response, const requester &) {
    answer_text &out = response.body();
    out.raw("<trt:GetServiceCapabilitiesResponse>");
    write_media_capabilities(out);
    out.raw("</trt:GetServiceCapabilitiesResponse>");
    response.send_ok();
}

void get_video_sources(const soap_document &, soap_response &response, const requester &) {
    const device_facts &device = the_device();
    response.body()
        .raw("<trt:GetVideoSourcesResponse><trt:VideoSources token=\"")
        .raw(kVideoSourceToken)
        .raw("\"><tt:Framerate>")
        .number(device.video_framerate)
        .raw("</tt:Framerate><tt:Resolution><tt:Width>")
        .number(device.video_width)
        .raw("</tt:Width><tt:Height>")
        .number(device.video_height)
        .raw("</tt:Height></tt:Resolution></trt:VideoSources></trt:GetVideoSourcesResponse>");
    response.send_ok();
}

// The one profile, in an element of the given name.
void profile(answer_text &out, std::string_view element) {
    const device_facts &device = the_device();
    out.raw("<trt:")
        .raw(element)
        .raw(" token=\"")
        .raw(kProfileToken)
        .raw("\" fixed=\"true\"><tt:Name>")
        .raw(kProfileToken)
        .raw("</tt:Name><tt:VideoSourceConfiguration token=\"")
        .raw(kSourceConfigurationToken)
        .raw("\"><tt:Name>")
        .raw(kSourceConfigurationToken)
        .raw("</tt:Name><tt:UseCount>1</tt:UseCount><tt:SourceToken>")
        .raw(kVideoSourceToken)
        .raw("</tt:SourceToken><tt:Bounds x=\"0\" y=\"0\" width=\"")
        .number(device.video_width)
        .raw("\" height=\"")
        .number(device.video_height)
        .raw("\"/></tt:VideoSourceConfiguration>");
    // Clients take a profile for a video source only with an encoder in it; this one describes
    // the camera's stream, which this program does not serve (no stream address).
    out.raw("<tt:VideoEncoderConfiguration token=\"")
        .raw(kEncoderConfigurationToken)
        .raw("\"><tt:Name>")
        .raw(kEncoderConfigurationToken)
        .raw("</tt:Name><tt:UseCount>1</tt:UseCount><tt:Encoding>")
        .raw(device.video_encoding)
        .raw("</tt:Encoding><tt:Resolution><tt:Width>")
        .number(device.video_width)
        .raw("</tt:Width><tt:Height>")
        .number(device.video_height)
        .raw("</tt:Height></tt:Resolution><tt:Quality>1</tt:Quality><tt:RateControl>"
             "<tt:FrameRateLimit>")
        .number(device.video_framerate)
        .raw("</tt:FrameRateLimit><tt:EncodingInterval>1</tt:EncodingInterval><tt:BitrateLimit>0"
             "</tt:BitrateLimit></tt:RateControl><tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type>"
             "<tt:IPv4Address>0.0.0.0</tt:IPv4Address></tt:Address><tt:Port>0</tt:Port><tt:TTL>1"
             "</tt:TTL><tt:AutoStart>false</tt:AutoStart></tt:Multicast><tt:SessionTimeout>PT60S"
             "</tt:SessionTimeout></tt:VideoEncoderConfiguration></trt:")
        .raw(element)
        .raw(">");
}

void get_profiles(const soap_document &, soap_response &response, const requester &) {
    answer_text &out = response.body();
    out.raw("<trt:GetProfilesResponse>");
    profile(out, "Profiles");
    out.raw("</trt:GetProfilesResponse>");
    response.send_ok();
}

void get_profile(const soap_document &request, soap_response &response, const requester &) {
    std::size_t token = request.child(request.operation(), kTrt, "ProfileToken");
    if (token == kNoElement || trimmed(request.at(token).text) != kProfileToken)
        return response.send_fault(kNoProfile);
    answer_text &out = response.body();
    out.raw("<trt:GetProfileResponse>");
    profile(out, "Profile");
    out.raw("</trt:GetProfileResponse>");
    response.send_ok();
}

// The still picture's address, for the one profile; unoffered when the device file names none.
void get_snapshot_uri(const soap_document &request, soap_response &response, const requester &) {
    if (the_device().snapshot_uri.view().empty())
        return response.send_fault(kNotImplemented);
    std::size_t token = request.child(request.operation(), kTrt, "ProfileToken");
    if (token == kNoElement || trimmed(request.at(token).text) != kProfileToken)
        return response.send_fault(kNoProfile);
    answer_text &out = response.body();
    out.raw("<trt:GetSnapshotUriResponse><trt:MediaUri><tt:Uri>");
    write_snapshot_address(out);
    out.raw("</tt:Uri><tt:InvalidAfterConnect>false</tt:InvalidAfterConnect>"
            "<tt:InvalidAfterReboot>false</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout>"
            "</trt:MediaUri></trt:GetSnapshotUriResponse>");
    response.send_ok();
}

// The camera's own stream, where the device file names it: a fixed address, valid across
// connections and restarts.
void get_stream_uri(const soap_document &request, soap_response &response, const requester &) {
    std::string_view uri = the_device().stream_uri.view();
    if (uri.empty())
        return response.send_fault(kNotImplemented);
    std::size_t token = request.child(request.operation(), kTrt, "ProfileToken");
    if (token == kNoElement || trimmed(request.at(token).text) != kProfileToken)
        return response.send_fault(kNoProfile);
    if (!stream_served(request))
        return response.send_fault(kNoSuchStream);
    response.body()
        .raw("<trt:GetStreamUriResponse><trt:MediaUri>")
        .element("tt:Uri", uri)
        .raw("<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect><tt:InvalidAfterReboot>false"
             "</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout></trt:MediaUri>"
             "</trt:GetStreamUriResponse>");
    response.send_ok();
}

constexpr service_operation kOperations[] = {
    {"GetServiceCapabilities", get_service_capabilities, kBeforeLogin},
    {"GetVideoSources", get_video_sources, kReads},
    {"GetProfiles", get_profiles, kReads},
    {"GetProfile", get_profile, kReads},
    {"GetSnapshotUri", get_snapshot_uri, kReads},
    {"GetStreamUri", get_stream_uri, kReads},
};

} // namespace

bool streams_over_rtsp() {
    std::string_view uri = the_device().stream_uri.view();
    std::size_t end = uri.find("://");
    std::string_view scheme = slice(uri, 0, end);
    return end != std::string_view::npos && (compare_ignoring_case(scheme, "rtsp") == 0 ||
                                             compare_ignoring_case(scheme, "rtsps") == 0);
}

void write_media_capabilities(answer_text &out) {
    bool rtsp = streams_over_rtsp();
    out.raw("<trt:Capabilities SnapshotUri=\"")
        .raw(the_device().snapshot_uri.view().empty() ? "false" : "true")
        .raw("\"><trt:ProfileCapabilities MaximumNumberOfProfiles=\"1\"/>"
             "<trt:StreamingCapabilities RTPMulticast=\"false\" RTP_TCP=\"false\" RTP_RTSP_TCP=\"")
        .raw(rtsp ? "true" : "false")
        .raw("\" NoRTSPStreaming=\"")
        .raw(rtsp ? "false" : "true")
        .raw("\"/></trt:Capabilities>");
}

std::span<const service_operation> media_operations() {
    return kOperations;
}
