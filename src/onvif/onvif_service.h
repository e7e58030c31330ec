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
    fault_code::receiver, "ter:ActionNotSupported", nullptr,
    "The requested action is optional and is not implemented by the device", 0};

// The longest local name of an operation any service has (CreatePullPointSubscription).
inline constexpr std::size_t kLongestOperationName = 32;

// An operation's name kept in its row, not pointed at: every pointer in a table is a relocation
// that the dynamic loader makes at every start, and a poll of a recorder is a start.
class operation_name {
  public:
    template <std::size_t N> consteval operation_name(const char (&name)[N]) : size_(N - 1) {
        static_assert(N - 1 <= kLongestOperationName, "an operation's name fits its row");
        for (std::size_t i = 0; i < size_; ++i)
            text_[i] = name[i];
    }
    constexpr std::string_view view() const { return {text_, size_}; }

  private:
    char text_[kLongestOperationName] = {};
    std::size_t size_;
};

struct service_operation {
    operation_name name;
    // by: who asked (the login's user, or none before a login), for the audit of a change.
    void (*serve)(const soap_document &, soap_response &, const requester &by);
    operation_facts facts;
};

// The operation of this name in the table, NULL when the service has none.
inline const service_operation *find_operation(std::span<const service_operation> operations,
                                               std::string_view name) {
    for (const service_operation &row : operations) {
        if (row.name.view() == name)
            return &row;
    }
    return nullptr;
}
