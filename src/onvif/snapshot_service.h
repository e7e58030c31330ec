// The still picture under the ONVIF login: what GetSnapshotUri gives when the device file's
// SNAPSHOT_URI is a path of this server (the settings page's own snapshot program, behind the
// page's login). A GET of kSnapshotPath, or of the program's address with the query
// kSnapshotQuery (onvif_site.h), over either scheme and with no redirect:
//
//   an HTTP Digest login, or a Basic one over HTTPS     200 image/jpeg, the camera's picture
//                                                       (snapshot_source.h), never stored
//   none, a wrong one, a stale or replayed nonce, Basic over plain HTTP
//                                                       401 with the Digest challenges
//   the picture not to be had                           503, a text that says why
//   an address over its budget of refused logins        503 with Retry-After (login_throttle.h)
//
// A refused login waits its delay as the SOAP operations' do.
#pragma once

// A GET of the picture's address.
bool is_snapshot_request();
// Answers it.
void serve_snapshot();
