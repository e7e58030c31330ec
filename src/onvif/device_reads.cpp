// The Device service's facts of the camera (see device_reads.h).
#include "device_reads.h"

#include <cstdio>

#include <sys/socket.h>

#include "address_leases.h"
#include "system_facts.h"
#include "text.h"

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

// <tt:element><tt:Address>...</tt:Address><tt:PrefixLength>...</tt:PrefixLength></tt:element>
void prefixed(answer_text &out, std::string_view element, const net_address &address) {
    out.raw("<tt:")
        .raw(element)
        .raw(">")
        .element("tt:Address", address.text)
        .raw("<tt:PrefixLength>")
        .number(address.prefix_length)
        .raw("</tt:PrefixLength></tt:")
        .raw(element)
        .raw(">");
}

// How an interface's address came: fixed, link-local, or held with a lifetime (see
// address_leases.h).
enum class origin { fixed, link_local, leased };

origin origin_of(const net_interface &item, const net_address &address,
                 const address_leases &leases) {
    if (address.link_local())
        return origin::link_local;
    return leases.leased(item.index, address.family, address.bytes) ? origin::leased
                                                                    : origin::fixed;
}

// The interface's addresses of one family and origin, each in an element of the given name;
// first_only: the first of them alone. The number written.
std::size_t addresses(answer_text &out, const net_interface &item, const address_leases &leases,
                      int family, origin from, std::string_view element, bool first_only) {
    std::size_t written = 0;
    for (std::size_t i = 0; i < item.address_count; ++i) {
        const net_address &address = item.addresses[i];
        if (address.family != family || origin_of(item, address, leases) != from)
            continue;
        prefixed(out, element, address);
        if (++written == 1 && first_only)
            break;
    }
    return written;
}

bool has_family(const net_interface &item, int family) {
    for (std::size_t i = 0; i < item.address_count; ++i) {
        if (item.addresses[i].family == family)
            return true;
    }
    return false;
}

bool has_leased(const net_interface &item, const address_leases &leases, int family) {
    for (std::size_t i = 0; i < item.address_count; ++i) {
        const net_address &address = item.addresses[i];
        if (address.family == family && origin_of(item, address, leases) == origin::leased)
            return true;
    }
    return false;
}

// One interface; the list holds only those that are up.
void interface(answer_text &out, const net_interface &item, const address_leases &leases) {
    char hardware[3 * kMaxHardwareAddressBytes];
    hardware_address_text(item, hardware);
    out.raw("<tds:NetworkInterfaces token=\"")
        .escaped(item.name)
        .raw("\"><tt:Enabled>true</tt:Enabled><tt:Info>")
        .element("tt:Name", item.name)
        .element("tt:HwAddress", hardware)
        .raw("</tt:Info><tt:IPv4>")
        .element("tt:Enabled", has_family(item, AF_INET) ? "true" : "false")
        .raw("<tt:Config>");
    addresses(out, item, leases, AF_INET, origin::fixed, "Manual", false);
    addresses(out, item, leases, AF_INET, origin::link_local, "LinkLocal", true);
    addresses(out, item, leases, AF_INET, origin::leased, "FromDHCP", true);
    out.element("tt:DHCP", has_leased(item, leases, AF_INET) ? "true" : "false")
        .raw("</tt:Config></tt:IPv4><tt:IPv6>")
        .element("tt:Enabled", has_family(item, AF_INET6) ? "true" : "false")
        .raw("<tt:Config>")
        // An address with a lifetime came from the network, by advertisement or DHCPv6 alike.
        .element("tt:DHCP", has_leased(item, leases, AF_INET6) ? "Auto" : "Off");
    addresses(out, item, leases, AF_INET6, origin::fixed, "Manual", false);
    addresses(out, item, leases, AF_INET6, origin::link_local, "LinkLocal", false);
    addresses(out, item, leases, AF_INET6, origin::leased, "FromRA", false);
    out.raw("</tt:Config></tt:IPv6></tds:NetworkInterfaces>");
}

} // namespace

void get_network_interfaces(const soap_document &, soap_response &response, const requester &) {
    net_interfaces list;
    address_leases leases;
    if (read_net_interfaces(list) != status::ok)
        return response.send_fault(kNotImplemented);
    read_address_leases(leases);
    answer_text &out = response.body();
    out.raw("<tds:GetNetworkInterfacesResponse>");
    std::size_t shown = 0;
    for (std::size_t i = 0; i < list.count; ++i) {
        // HwAddress is required, and only Ethernet's and Wi-Fi's form is written.
        if (list.items[i].hardware_length != kHardwareAddressBytes)
            continue;
        interface(out, list.items[i], leases);
        ++shown;
    }
    if (shown == 0)
        return response.send_fault(kNotImplemented);
    out.raw("</tds:GetNetworkInterfacesResponse>");
    response.send_ok();
}

bool derived_serial_number(char (&text)[2 * kHardwareAddressBytes + 1]) {
    net_interfaces list;
    if (read_net_interfaces(list) != status::ok)
        return false;
    const net_interface *first = list.first_with_hardware();
    if (first == nullptr)
        return false;
    const std::uint8_t *b = first->hardware;
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2], b[3], b[4],
                  b[5]);
    return true;
}

bool clock_from_time_servers() {
    return time_servers().count > 0;
}

void get_hostname(const soap_document &, soap_response &response, const requester &) {
    host_word buffer;
    std::string_view name = host_name(buffer);
    answer_text &out = response.body();
    out.raw("<tds:GetHostnameResponse><tds:HostnameInformation>").raw(kNotFromDhcp);
    if (!name.empty())
        out.element("tt:Name", name);
    out.raw("</tds:HostnameInformation></tds:GetHostnameResponse>");
    response.send_ok();
}

void get_dns(const soap_document &, soap_response &response, const requester &) {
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

void get_ntp(const soap_document &, soap_response &response, const requester &) {
    host_list servers = time_servers();
    answer_text &out = response.body();
    out.raw("<tds:GetNTPResponse><tds:NTPInformation>").raw(kNotFromDhcp);
    for (std::size_t i = 0; i < servers.count; ++i)
        host(out, "NTPManual", servers.words[i].view(), true);
    out.raw("</tds:NTPInformation></tds:GetNTPResponse>");
    response.send_ok();
}
