// The Device service's facts of the camera (see device_reads.h).
#include "device_reads.h"

#include <cstdio>

#include <arpa/inet.h>

#include "device_scopes.h"
#include "network_interfaces.h"
#include "system_facts.h"

namespace {

// Neither the resolver's file nor ntp.conf says whether a DHCP client wrote it.
constexpr std::string_view kNotFromDhcp = "<tt:FromDHCP>false</tt:FromDHCP>";

host_list time_servers() {
    host_list servers;
    add_listed_hosts(servers, kTimeServerFile, "server", false);
    add_listed_hosts(servers, kTimeServerFile, "pool", false);
    return servers;
}

// An address of ONVIF's IPAddress (an IPv4 or IPv6 address) or NetworkHost (also a name) type.
void host(answer_text &out, std::string_view element, std::string_view address, bool names) {
    std::string_view type = host_type(address);
    if (type == "DNS" && !names)
        return;
    out.raw("<tt:").raw(element).raw(">").element("tt:Type", type);
    if (type == "IPv4")
        out.element("tt:IPv4Address", address);
    else if (type == "IPv6")
        out.element("tt:IPv6Address", address);
    else
        out.element("tt:DNSname", address);
    out.raw("</tt:").raw(element).raw(">");
}

void hardware_address(answer_text &out, const network_interface &item) {
    char text[3 * kHardwareAddressBytes];
    const unsigned char *b = item.hardware_address;
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
                  b[5]);
    out.element("tt:HwAddress", text);
}

// <tt:element><tt:Address>...</tt:Address><tt:PrefixLength>...</tt:PrefixLength></tt:element>
void prefixed(answer_text &out, std::string_view element, const interface_address &address) {
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(address.family, address.bytes, text, sizeof text) == nullptr)
        return;
    out.raw("<tt:")
        .raw(element)
        .raw(">")
        .element("tt:Address", text)
        .raw("<tt:PrefixLength>")
        .number(address.prefix_length)
        .raw("</tt:PrefixLength></tt:")
        .raw(element)
        .raw(">");
}

bool link_local(const interface_address &address) {
    if (address.family == AF_INET)
        return address.bytes[0] == 169 && address.bytes[1] == 254;
    return address.bytes[0] == 0xfe && (address.bytes[1] & 0xc0) == 0x80;
}

// The interface's addresses of one family that are (or are not) link-local and leased, each in
// an element of the given name; first_only: the first of them alone.
void addresses(answer_text &out, const network_interface &item, int family, bool local, bool leased,
               std::string_view element, bool first_only) {
    for (std::size_t i = 0; i < item.address_count; ++i) {
        const interface_address &address = item.addresses[i];
        if (address.family != family || link_local(address) != local ||
            (address.leased && !local) != leased)
            continue;
        prefixed(out, element, address);
        if (first_only)
            return;
    }
}

bool has(const network_interface &item, int family, bool leased) {
    for (std::size_t i = 0; i < item.address_count; ++i) {
        const interface_address &address = item.addresses[i];
        if (address.family == family && (!leased || (address.leased && !link_local(address))))
            return true;
    }
    return false;
}

void interface(answer_text &out, const network_interface &item) {
    out.raw("<tds:NetworkInterfaces token=\"")
        .escaped(item.name)
        .raw("\">")
        .element("tt:Enabled", item.up ? "true" : "false")
        .raw("<tt:Info>")
        .element("tt:Name", item.name);
    hardware_address(out, item);
    bool dhcp = has(item, AF_INET, true);
    out.raw("</tt:Info><tt:IPv4>")
        .element("tt:Enabled", has(item, AF_INET, false) ? "true" : "false")
        .raw("<tt:Config>");
    addresses(out, item, AF_INET, false, false, "Manual", false);
    addresses(out, item, AF_INET, true, false, "LinkLocal", true);
    addresses(out, item, AF_INET, false, true, "FromDHCP", true);
    out.element("tt:DHCP", dhcp ? "true" : "false")
        .raw("</tt:Config></tt:IPv4><tt:IPv6>")
        .element("tt:Enabled", has(item, AF_INET6, false) ? "true" : "false")
        .raw("<tt:Config>");
    // An address with a lifetime came from the network, by advertisement or DHCPv6 alike.
    bool leased = has(item, AF_INET6, true);
    out.element("tt:DHCP", leased ? "Auto" : "Off");
    addresses(out, item, AF_INET6, false, false, "Manual", false);
    addresses(out, item, AF_INET6, true, false, "LinkLocal", false);
    addresses(out, item, AF_INET6, false, true, "FromRA", false);
    out.raw("</tt:Config></tt:IPv6></tds:NetworkInterfaces>");
}

} // namespace

void get_network_interfaces(const soap_document &, soap_response &response) {
    interface_list list;
    if (read_network_interfaces(list) != status::ok)
        return response.send_fault(kNotImplemented);
    answer_text &out = response.body();
    out.raw("<tds:GetNetworkInterfacesResponse>");
    std::size_t shown = 0;
    for (std::size_t i = 0; i < list.count; ++i) {
        if (!list.items[i].has_hardware_address)
            continue;
        interface(out, list.items[i]);
        ++shown;
    }
    if (shown == 0)
        return response.send_fault(kNotImplemented);
    out.raw("</tds:GetNetworkInterfacesResponse>");
    response.send_ok();
}

bool derived_serial_number(char (&text)[2 * kHardwareAddressBytes + 1]) {
    interface_list list;
    if (read_network_interfaces(list) != status::ok)
        return false;
    for (std::size_t i = 0; i < list.count; ++i) {
        const network_interface &item = list.items[i];
        const unsigned char *b = item.hardware_address;
        bool zero = true;
        for (std::size_t k = 0; k < kHardwareAddressBytes; ++k)
            zero = zero && b[k] == 0;
        if (!item.has_hardware_address || zero)
            continue;
        std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2], b[3], b[4],
                      b[5]);
        return true;
    }
    return false;
}

bool clock_from_time_servers() {
    return time_servers().count > 0;
}

void get_hostname(const soap_document &, soap_response &response) {
    host_word buffer;
    std::string_view name = host_name(buffer);
    answer_text &out = response.body();
    out.raw("<tds:GetHostnameResponse><tds:HostnameInformation>").raw(kNotFromDhcp);
    if (!name.empty())
        out.element("tt:Name", name);
    out.raw("</tds:HostnameInformation></tds:GetHostnameResponse>");
    response.send_ok();
}

void get_dns(const soap_document &, soap_response &response) {
    host_list domains;
    add_listed_hosts(domains, kResolverFile, "search", true);
    add_listed_hosts(domains, kResolverFile, "domain", false);
    host_list servers;
    add_listed_hosts(servers, kResolverFile, "nameserver", false);
    answer_text &out = response.body();
    out.raw("<tds:GetDNSResponse><tds:DNSInformation>").raw(kNotFromDhcp);
    for (std::size_t i = 0; i < domains.count; ++i)
        out.element("tt:SearchDomain", domains.words[i].view());
    for (std::size_t i = 0; i < servers.count; ++i)
        host(out, "DNSManual", servers.words[i].view(), false);
    out.raw("</tds:DNSInformation></tds:GetDNSResponse>");
    response.send_ok();
}

void get_ntp(const soap_document &, soap_response &response) {
    host_list servers = time_servers();
    answer_text &out = response.body();
    out.raw("<tds:GetNTPResponse><tds:NTPInformation>").raw(kNotFromDhcp);
    for (std::size_t i = 0; i < servers.count; ++i)
        host(out, "NTPManual", servers.words[i].view(), true);
    out.raw("</tds:NTPInformation></tds:GetNTPResponse>");
    response.send_ok();
}

void get_scopes(const soap_document &, soap_response &response) {
    const scope_list &scopes = the_scopes();
    answer_text &out = response.body();
    out.raw("<tds:GetScopesResponse>");
    for (std::size_t i = 0; i < scopes.count; ++i) {
        // None may be changed through this program, the integrator's included.
        out.raw("<tds:Scopes><tt:ScopeDef>Fixed</tt:ScopeDef>")
            .element("tt:ScopeItem", scopes.items[i].view())
            .raw("</tds:Scopes>");
    }
    out.raw("</tds:GetScopesResponse>");
    response.send_ok();
}
