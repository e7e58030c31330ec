// What every service of onvif.cgi gives the driver: its operations by local name, each with the
// facts the driver checks before serving it (a login, the rules of a change) and the function that
// serves it. A service's table is found by the namespace of the request's operation element.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "audit.h"
#include "soap_answer.h"
#include "soap_envelope.h"
#include "text.h"

struct operation_facts {
    bool changes;  // the cross-site and content-type rules hold for it
    bool pre_auth; // answered without a login (ONVIF's PRE_AUTH access class)
};

inline constexpr operation_facts kReads = {false, false};
inline constexpr operation_facts kChanges = {true, false};
inline constexpr operation_facts kBeforeLogin = {false, true};

// What an optional operation the camera lacks answers. Clients carry on past it when its reason
// says "not implemented", in those words: the Core document's "Optional Action Not Implemented".
inline constexpr soap_fault kNotImplemented = {
    fault_code::receiver, "ter:ActionNotSupported", "",
    "The requested action is optional and is not implemented by the device", 0};

// Room for the local name of an operation: the longest any service has is
// CreatePullPointSubscription, 27 bytes.
inline constexpr std::size_t kLongestOperationName = 32;

struct service_operation {
    fixed_text<kLongestOperationName> name;
    // by: who asked (the login's user, or none before a login), for the audit of a change.
    void (*serve)(const soap_document &, soap_response &, const requester &by);
    operation_facts facts;
};

// The operation of this name in the table, NULL when the service has none.
inline const service_operation *find_operation(std::span<const service_operation> operations,
                                               std::string_view name) {
    for (const service_operation &row : operations) {
        if (row.name == name)
            return &row;
    }
    return nullptr;
}
