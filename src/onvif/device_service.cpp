// The Device service (see device_service.h).
#include "device_service.h"

#include <ctime>

#include "device_discovery.h"
#include "device_reads.h"
#include "event_service.h"
#include "discovery_config.h"
#include "http_digest.h"
#include "imaging_service.h"
#include "media_service.h"
#include "onvif_site.h"
#include "text.h"
#include "system_facts.h"
#include "wall_clock.h"

namespace {

constexpr std::string_view kTds = kDeviceNamespace;

// The service's capabilities: the logins the program checks, HTTP Digest where the server passes
// its header; the network and the users are the camera firmware's own (the ONVIF login is the
// credentials file's), so the operations that would change them are not offered.
constexpr std::string_view kCapabilitiesOpen =
    "<tds:Capabilities><tds:Network IPFilter=\"false\" ZeroConfiguration=\"false\" "
    "IPVersion6=\"false\" DynDNS=\"false\"/><tds:Security UsernameToken=\"true\" HttpDigest=";
constexpr std::string_view kCapabilitiesClose =
    " RemoteDiscovery=\"false\" SystemBackup=\"false\" SystemLogging=\"false\" "
    "NetworkConfigNotSupported=\"true\" UserConfigNotSupported=\"true\"/></tds:Capabilities>";

// Resolve and Bye are the discovery responder's, where the device file lets it answer.
std::string_view discovery_answers() {
    return read_discovery_config().discoverable ? "\"true\"" : "\"false\"";
}

void device_capabilities(answer_text &out) {
    std::string_view discoverable = discovery_answers();
    out.raw(kCapabilitiesOpen)
        .raw(digest_offered() ? "\"true\"" : "\"false\"")
        .raw("/><tds:System DiscoveryResolve=")
        .raw(discoverable)
        .raw(" DiscoveryBye=")
        .raw(discoverable)
        .raw(kCapabilitiesClose);
}

constexpr soap_fault kNoSuchCategory = {fault_code::receiver, "ter:ActionNotSupported",
                                        "ter:NoSuchService",
                                        "The camera has no service of that category", 0};
constexpr soap_fault kNoClock = {fault_code::receiver, "ter:Action", "",
                                 "The camera's clock could not be read", 0};
// The Core document's generic refusal of an operation the device does not permit: these are the
// firmware's, which this program does not drive.
constexpr soap_fault kClockNotSet = {fault_code::sender, "ter:OperationProhibited", "",
                                     "The camera's clock is set by its firmware (its time servers "
                                     "or its owner's setup), not through ONVIF",
                                     0};
constexpr soap_fault kNoReboot = {fault_code::sender, "ter:OperationProhibited", "",
                                  "The camera restarts only through its own firmware, not "
                                  "through ONVIF",
                                  0};

constexpr soap_fault kNoFactoryDefault = {fault_code::sender, "ter:OperationProhibited", "",
                                          "The camera's factory settings are restored only "
                                          "through its own firmware, not through ONVIF",
                                          0};

void set_system_factory_default(const soap_document &, soap_response &response, const requester &) {
    response.send_fault(kNoFactoryDefault);
}

void set_system_date_and_time(const soap_document &, soap_response &response, const requester &) {
    response.send_fault(kClockNotSet);
}

void system_reboot(const soap_document &, soap_response &response, const requester &) {
    response.send_fault(kNoReboot);
}

void xaddr(answer_text &out) {
    out.raw("<tt:XAddr>");
    write_service_address(out);
    out.raw("</tt:XAddr>");
}

// <element><tt:Time>...</tt:Time><tt:Date>...</tt:Date></element>
void date_and_time(answer_text &out, std::string_view element, const std::tm &when) {
    out.raw("<tt:")
        .raw(element)
        .raw("><tt:Time><tt:Hour>")
        .number(when.tm_hour)
        .raw("</tt:Hour><tt:Minute>")
        .number(when.tm_min)
        .raw("</tt:Minute><tt:Second>")
        .number(when.tm_sec)
        .raw("</tt:Second></tt:Time><tt:Date><tt:Year>")
        .number(when.tm_year + 1900L)
        .raw("</tt:Year><tt:Month>")
        .number(when.tm_mon + 1)
        .raw("</tt:Month><tt:Day>")
        .number(when.tm_mday)
        .raw("</tt:Day></tt:Date></tt:")
        .raw(element)
        .raw(">");
}

void get_system_date_and_time(const soap_document &, soap_response &response, const requester &) {
    char zone_buffer[kMaxTimeZoneBytes + 1];
    std::string_view zone = time_zone(zone_buffer);
    std::time_t now = seconds_now();
    std::tm utc{};
    std::tm local{};
    if (gmtime_r(&now, &utc) == nullptr || !local_time(now, zone, local))
        return response.send_fault(kNoClock);
    answer_text &out = response.body();
    // A clock that follows time servers is NTP's; any other was set by hand, and a client may
    // offer to set it (which this program refuses).
    out.raw("<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>")
        .element("tt:DateTimeType", clock_from_time_servers() ? "NTP" : "Manual")
        .element("tt:DaylightSavings", local.tm_isdst > 0 ? "true" : "false")
        .raw("<tt:TimeZone>")
        .element("tt:TZ", zone.empty() ? std::string_view{"UTC0"} : zone)
        .raw("</tt:TimeZone>");
    date_and_time(out, "UTCDateTime", utc);
    date_and_time(out, "LocalDateTime", local);
    out.raw("</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>");
    response.send_ok();
}

// The categories GetCapabilities may ask for, and which of them the camera has.
struct asked_categories {
    bool device = false;
    bool imaging = false;
    bool media = false;
    bool events = false;
};

bool read_categories(const soap_document &request, asked_categories &asked) {
    bool any = false;
    for (std::size_t at = request.at(request.operation()).first_child; at != kNoElement;
         at = request.at(at).next) {
        const xml_element &element = request.at(at);
        if (element.ns != kTds || element.name != "Category")
            continue;
        any = true;
        std::string_view category = trimmed(element.text);
        if (category == "All")
            asked = {true, true, true, true};
        else if (category == "Device")
            asked.device = true;
        else if (category == "Imaging")
            asked.imaging = true;
        else if (category == "Media")
            asked.media = true;
        else if (category == "Events")
            asked.events = true;
        else
            return false;
    }
    if (!any)
        asked = {true, true, true, true};
    return true;
}

void get_capabilities(const soap_document &request, soap_response &response, const requester &) {
    asked_categories asked;
    if (!read_categories(request, asked))
        return response.send_fault(kNoSuchCategory);
    answer_text &out = response.body();
    out.raw("<tds:GetCapabilitiesResponse><tds:Capabilities>");
    if (asked.device) {
        out.raw("<tt:Device>");
        xaddr(out);
        // Resolve and Bye are the discovery responder's, where the device file lets it answer;
        // the versions, the service's own.
        std::string_view discoverable = read_discovery_config().discoverable ? "true" : "false";
        out.raw("<tt:System>")
            .element("tt:DiscoveryResolve", discoverable)
            .element("tt:DiscoveryBye", discoverable)
            .raw("<tt:RemoteDiscovery>false</tt:RemoteDiscovery><tt:SystemBackup>false"
                 "</tt:SystemBackup><tt:SystemLogging>false</tt:SystemLogging><tt:FirmwareUpgrade>"
                 "false</tt:FirmwareUpgrade><tt:SupportedVersions><tt:Major>")
            .number(kDeviceVersion[0])
            .raw("</tt:Major><tt:Minor>")
            .number(kDeviceVersion[1])
            .raw("</tt:Minor></tt:SupportedVersions></tt:System></tt:Device>");
    }
    if (asked.events) {
        out.raw("<tt:Events>");
        xaddr(out);
        out.raw("<tt:WSSubscriptionPolicySupport>false</tt:WSSubscriptionPolicySupport>"
                "<tt:WSPullPointSupport>false</tt:WSPullPointSupport>"
                "<tt:WSPausableSubscriptionManagerInterfaceSupport>false"
                "</tt:WSPausableSubscriptionManagerInterfaceSupport></tt:Events>");
    }
    if (asked.imaging) {
        out.raw("<tt:Imaging>");
        xaddr(out);
        out.raw("</tt:Imaging>");
    }
    if (asked.media) {
        out.raw("<tt:Media>");
        xaddr(out);
        out.raw("<tt:StreamingCapabilities><tt:RTPMulticast>false</tt:RTPMulticast><tt:RTP_TCP>"
                "false</tt:RTP_TCP>")
            .element("tt:RTP_RTSP_TCP", streams_over_rtsp() ? "true" : "false")
            .raw("</tt:StreamingCapabilities></tt:Media>");
    }
    out.raw("</tds:Capabilities></tds:GetCapabilitiesResponse>");
    response.send_ok();
}

void imaging_capabilities(answer_text &out) {
    out.raw(kImagingCapabilities);
}

void service(answer_text &out, std::string_view ns, void (*capabilities)(answer_text &),
             const int (&version)[2], bool with_capabilities) {
    out.raw("<tds:Service><tds:Namespace>").raw(ns).raw("</tds:Namespace><tds:XAddr>");
    write_service_address(out);
    out.raw("</tds:XAddr>");
    if (with_capabilities) {
        out.raw("<tds:Capabilities>");
        capabilities(out);
        out.raw("</tds:Capabilities>");
    }
    out.raw("<tds:Version><tt:Major>")
        .number(version[0])
        .raw("</tt:Major><tt:Minor>")
        .number(version[1])
        .raw("</tt:Minor></tds:Version></tds:Service>");
}

void get_services(const soap_document &request, soap_response &response, const requester &) {
    std::size_t include = request.child(request.operation(), kTds, "IncludeCapability");
    std::string_view flag = include == kNoElement ? "" : trimmed(request.at(include).text);
    bool with_capabilities = flag == "true" || flag == "1";
    answer_text &out = response.body();
    out.raw("<tds:GetServicesResponse>");
    service(out, kDeviceNamespace, device_capabilities, kDeviceVersion, with_capabilities);
    service(out, kMediaNamespace, write_media_capabilities, kMediaVersion, with_capabilities);
    service(out, kImagingNamespace, imaging_capabilities, kImagingVersion, with_capabilities);
    service(out, kEventsNamespace, write_events_capabilities, kEventsVersion, with_capabilities);
    out.raw("</tds:GetServicesResponse>");
    response.send_ok();
}

void get_service_capabilities(const soap_document &, soap_response &response, const requester &) {
    answer_text &out = response.body();
    out.raw("<tds:GetServiceCapabilitiesResponse>");
    device_capabilities(out);
    out.raw("</tds:GetServiceCapabilitiesResponse>");
    response.send_ok();
}

void get_device_information(const soap_document &, soap_response &response, const requester &) {
    const device_facts &device = the_device();
    char derived[2 * kHardwareAddressBytes + 1]{};
    std::string_view serial = device.serial_number.view();
    if (serial.empty())
        serial = derived_serial_number(derived) ? derived : "unknown";
    answer_text &out = response.body();
    out.raw("<tds:GetDeviceInformationResponse>")
        .element("tds:Manufacturer", device.manufacturer.view())
        .element("tds:Model", device.model.view())
        .element("tds:FirmwareVersion", device.firmware_version.view())
        .element("tds:SerialNumber", serial)
        .element("tds:HardwareId", device.hardware_id.view())
        .raw("</tds:GetDeviceInformationResponse>");
    response.send_ok();
}

constexpr service_operation kOperations[] = {
    {"GetSystemDateAndTime", get_system_date_and_time, kBeforeLogin},
    {"GetCapabilities", get_capabilities, kBeforeLogin},
    {"GetServices", get_services, kBeforeLogin},
    {"GetServiceCapabilities", get_service_capabilities, kBeforeLogin},
    {"GetDeviceInformation", get_device_information, kReads},
    {"GetHostname", get_hostname, kBeforeLogin},
    {"GetDNS", get_dns, kReads},
    {"GetNTP", get_ntp, kReads},
    {"GetScopes", get_scopes, kReads},
    {"SetScopes", set_scopes, kChanges},
    {"AddScopes", add_scopes, kChanges},
    {"RemoveScopes", remove_scopes, kChanges},
    {"GetDiscoveryMode", get_discovery_mode, kReads},
    {"SetDiscoveryMode", set_discovery_mode, kChanges},
    {"SetSystemDateAndTime", set_system_date_and_time, kChanges},
    {"SystemReboot", system_reboot, kChanges},
    {"SetSystemFactoryDefault", set_system_factory_default, kChanges},
    {"GetNetworkInterfaces", get_network_interfaces, kReads},
};

} // namespace

std::span<const service_operation> device_operations() {
    return kOperations;
}
