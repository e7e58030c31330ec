// The Device service's discovery settings: what the discovery responder answers with, read and
// changed here, kept in its settings file (discovery_config.h), which the responder follows
// while it runs.
//
//   GetScopes          the fixed scopes (the device file's, or the defaults), then the
//                      configurable ones
//   SetScopes          the configurable scopes replaced; AddScopes adds to them (a scope the
//                      camera already has is not added twice); over the bounds: env:Receiver
//                      ter:Action ter:TooManyScopes, nothing changed
//   RemoveScopes       each named configurable scope removed, answered with the ones removed; a
//                      fixed one: ter:OperationProhibited ter:FixedScope, one the camera lacks:
//                      ter:InvalidArgVal ter:NoScope, nothing removed
//   GetDiscoveryMode   Discoverable or NonDiscoverable
//   SetDiscoveryMode   the mode switched
// A scope that is no URI of the characters a URI holds, or longer than kMaxScopeBytes, and a mode
// of another word are ter:InvalidArgVal. Every change is written whole and audited.
#pragma once

#include "onvif_service.h"

void get_scopes(const soap_document &request, soap_response &response, const requester &by);
void set_scopes(const soap_document &request, soap_response &response, const requester &by);
void add_scopes(const soap_document &request, soap_response &response, const requester &by);
void remove_scopes(const soap_document &request, soap_response &response, const requester &by);
void get_discovery_mode(const soap_document &request, soap_response &response, const requester &by);
void set_discovery_mode(const soap_document &request, soap_response &response, const requester &by);
