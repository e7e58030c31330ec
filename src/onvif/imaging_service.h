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

#include <string_view>

#include "soap_answer.h"
#include "soap_envelope.h"

// The one video source of the camera, as the Media service names it.
inline constexpr std::string_view kVideoSourceToken = "VideoSource_1";

// What the driver must know of an operation before it is served.
struct operation_facts {
    bool known;    // the service has it
    bool changes;  // the cross-site and content-type rules hold for it
    bool pre_auth; // answered without a login (the Core specification's PRE_AUTH class)
};

operation_facts imaging_operation_facts(std::string_view name);
// Serves a known operation.
void serve_imaging_operation(const soap_document &request, std::string_view name,
                             soap_response &response);
