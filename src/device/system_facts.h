// What the Device service reads of the system it runs on, as the camera's own tools keep it: the
// host name (the kernel's), the name servers and search domains of kResolverFile, the time
// servers of kTimeServerFile (busybox ntpd and ntpd read the same "server NAME" lines), and the
// time zone as the C library takes it: TZ, else the first line of kTimeZoneFile (uClibc's), else
// the rule that ends the zone file kZoneInfoFile. Nothing here is ever changed, the process's own
// environment included.
//
// Each list keeps its first kMaxListedHosts words, each at most kMaxHostWordBytes of the
// characters a host name or an address has; other words are left out.
#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

#include "text.h"

inline constexpr char kResolverFile[] = "/etc/resolv.conf";
inline constexpr char kTimeServerFile[] = "/etc/ntp.conf";
inline constexpr char kTimeZoneFile[] = "/etc/TZ";
inline constexpr char kZoneInfoFile[] = "/etc/localtime";
inline constexpr char kZoneInfoFolder[] = "/usr/share/zoneinfo/";
inline constexpr std::size_t kMaxSystemFileBytes = 65536;
inline constexpr std::size_t kMaxListedHosts = 8;
inline constexpr std::size_t kMaxHostWordBytes = 255;
// A POSIX time zone rule ("CET-1CEST,M3.5.0,M10.5.0/3") is far shorter.
inline constexpr std::size_t kMaxTimeZoneBytes = 64;

using host_word = bounded_text<kMaxHostWordBytes>;

struct host_list {
    std::size_t count = 0;
    host_word words[kMaxListedHosts];
};

// Adds to list the words that follow the keyword at the start of the file's lines: each word
// ("search a b"), or only the first, the rest being options ("server NAME iburst"). Adds nothing
// when the file cannot be read.
void add_listed_hosts(host_list &list, const char *path, std::string_view keyword, bool every_word);

// The kernel's host name; empty when it cannot be had.
std::string_view host_name(host_word &buffer);

// The time zone rule in effect; empty when the system names none (the time is then UTC's).
// The process's environment is left as it is.
std::string_view time_zone(char (&buffer)[kMaxTimeZoneBytes + 1]);

// The local time of now under rule (UTC when it is empty), with its daylight flag. The C library
// follows a rule only through TZ, so a child of its own sets it and hands the time back; this
// process's environment and zone stay as they are. False when no child could be had.
bool local_time(std::time_t now, std::string_view rule, std::tm &local);

// How an address or name is given: IPv4, IPv6 or DNS (a name), as ONVIF's NetworkHost types it.
std::string_view host_type(std::string_view host);
