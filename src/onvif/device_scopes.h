// The camera's scopes, as GetScopes gives them and a discovery Probe is matched against: the
// fixed ones made from the device file (what it is, a stream where STREAM_URI names one, its
// model as hardware and NAME as its name), then the further ones of its SCOPES line. A name or
// model is written into its scope with every byte but letters, digits and "-._~" as %XX, so
// that a blank or a slash stays inside its one path segment.
#pragma once

#include <cstddef>

#include "onvif_site.h"

inline constexpr std::size_t kMaxScopes = 12;
inline constexpr std::string_view kScopePrefix = "onvif://www.onvif.org/";

struct scope_list {
    std::size_t count = 0;
    device_line items[kMaxScopes];
};

// Made once per process from the_device().
const scope_list &the_scopes();
