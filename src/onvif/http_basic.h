// HTTP Basic login of onvif.cgi's still picture, for the clients that send one (an image fetcher
// given the ONVIF user and password): "Basic " and Base64(USER:PASSWORD), checked against the
// credentials file, the password compared in constant time.
//
// Basic sends the password itself, so it is taken only over HTTPS: over plain HTTP the header is
// not checked at all (nothing tells a guesser whether it was right) and the client is asked for
// Digest instead. The SOAP operations never take it: their logins are WS-Security or Digest.
#pragma once

#include "login_store.h"

// Whether the request's Authorization header is a Basic one.
bool has_basic_header();
// The request's Basic login: absent without one, refused when wrong or malformed.
login_check check_http_basic();
