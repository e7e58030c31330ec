// The request driver of onvif.cgi: one SOAP request per process, as the web server starts it.
//
//   not POST                      405, no envelope
//   body over kMaxRequestBytes    413 and a sender fault, nothing read
//   body cut short, not in within kBodyReadSeconds, or not XML
//                                 a sender fault (ter:WellFormed)
//   not a SOAP 1.2 envelope       env:VersionMismatch (SOAP 1.1) or a sender fault
//   a mandatory header block      env:MustUnderstand
//   a changing operation sent by another site or not as application/soap+xml
//                                 a sender fault (ter:OperationProhibited), nothing changed
//   an operation                  its service's answer or fault
//   an element of no service      env:Sender ter:UnknownAction
//   Device, Media or Events with the device service off
//                                 env:Receiver ter:ActionNotSupported
//   an operation its service lacks
//                                 Imaging: env:Sender ter:UnknownAction; Device, Media and Events
//                                 (which offer only what a client needs): env:Receiver
//                                 ter:ActionNotSupported
#pragma once

#include <cstddef>

// The largest request body taken: a SetImagingSettings of every element with a login header is
// under 4 KiB.
inline constexpr std::size_t kMaxRequestBytes = 32768;

// The name the audit lines of this program carry.
inline constexpr char kOnvifProgram[] = "onvif.cgi";

// Serves one request; the exit status: 0 once an answer went out, 1 when a change was made but
// the image daemon could not be told of it (the answer says so).
int run_onvif_request();
