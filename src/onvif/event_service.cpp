// The operations of the Events service (see event_service.h).
#include "event_service.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <unistd.h>

#include "cgi_input.h"
#include "change_record.h"
#include "event_times.h"
#include "imaging_service.h"
#include "onvif_site.h"
#include "subscription_store.h"
#include "text.h"
#include "wall_clock.h"

namespace {

constexpr std::string_view kTev = kEventsNamespace;
constexpr std::string_view kWsnt = kNotificationNamespace;
constexpr std::string_view kEventNamespaces =
    " xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\""
    " xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\""
    " xmlns:wsa=\"http://www.w3.org/2005/08/addressing\""
    " xmlns:wstop=\"http://docs.oasis-open.org/wsn/t-1\""
    " xmlns:tns1=\"http://www.onvif.org/ver10/topics\"";
constexpr std::string_view kTopicDialect =
    "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet";
// The one topic, as a topic expression and as the topic set's path.
constexpr std::string_view kSettingsTopic = "tns1:VideoSource/ImagingSettings";
// Between two looks at the change record while a pull waits.
constexpr useconds_t kPullLookMicroseconds = 100000;
constexpr std::size_t kIdDigits = 16;
// Room for a MessageLimit's text: any int32 in decimal, with a sign, and its end.
constexpr std::size_t kLimitTextRoom = 16;

constexpr soap_fault kUnknownSubscription = {fault_code::sender, "ter:InvalidArgVal", "",
                                             "The subscription is unknown or has ended", 0};
constexpr soap_fault kNoRoom = {fault_code::receiver, "ter:Action", "",
                                "Every pull point of the camera is in use; one frees at its "
                                "termination time or its Unsubscribe",
                                0};
constexpr soap_fault kNoStore = {fault_code::receiver, "ter:Action", "",
                                 "The camera cannot keep subscriptions: its folder /tmp/onvif, "
                                 "or a file there, is not the program's own",
                                 0};
constexpr soap_fault kBadTermination = {fault_code::sender, "ter:InvalidArgVal", "",
                                        "The termination time is not a duration or a UTC time "
                                        "ahead of the camera's clock",
                                        0};
constexpr soap_fault kBadTimeout = {fault_code::sender, "ter:InvalidArgVal", "",
                                    "Timeout must be a duration", 0};
constexpr soap_fault kBadLimit = {fault_code::sender, "ter:InvalidArgVal", "",
                                  "MessageLimit must be a number of 1 or more", 0};

const soap_fault &fault_of(subscription_result result) {
    switch (result) {
    case subscription_result::full:
        return kNoRoom;
    case subscription_result::unavailable:
        return kNoStore;
    case subscription_result::unknown:
    case subscription_result::done:
        break;
    }
    return kUnknownSubscription;
}

// The id of the subscription the request was sent to, 0 when its address names none.
std::uint64_t addressed_id() {
    std::string_view uri = cgi_variable("REQUEST_URI", "");
    std::size_t query = uri.find('?');
    std::string_view path = slice(uri, 0, query);
    std::string_view id;
    if (slice(path, 0, kSubscriptionPath.size()) == kSubscriptionPath) {
        id = slice(path, kSubscriptionPath.size());
    } else {
        std::string_view asked = query == std::string_view::npos
                                     ? std::string_view{cgi_variable("QUERY_STRING", "")}
                                     : slice(uri, query + 1);
        if (slice(asked, 0, kSubscriptionQuery.size()) == kSubscriptionQuery &&
            slice(asked, kSubscriptionQuery.size(), 1) == "=")
            id = slice(asked, kSubscriptionQuery.size() + 1);
    }
    if (id.size() != kIdDigits)
        return 0;
    std::uint64_t value = 0;
    for (char digit : id) {
        int nibble = digit >= '0' && digit <= '9'   ? digit - '0'
                     : digit >= 'a' && digit <= 'f' ? digit - 'a' + 10
                                                    : -1;
        if (nibble < 0)
            return 0;
        value = value << 4 | static_cast<std::uint64_t>(nibble);
    }
    return value;
}

// The live subscription the request was sent to: false once the fault that says why there is none
// has been sent.
bool addressed_subscription(std::time_t now, subscription *found, soap_response &response) {
    subscription_result result = find_subscription(addressed_id(), now, found);
    if (result == subscription_result::done)
        return true;
    response.send_fault(fault_of(result));
    return false;
}

void write_subscription_address(answer_text &out, std::uint64_t id) {
    char onvif_path[kSubscriptionPath.size() + kIdDigits + 1];
    char query[kSubscriptionQuery.size() + 1 + kIdDigits + 1];
    std::snprintf(onvif_path, sizeof onvif_path, "%.*s%016llx",
                  static_cast<int>(kSubscriptionPath.size()), kSubscriptionPath.data(),
                  static_cast<unsigned long long>(id));
    std::snprintf(query, sizeof query, "%.*s=%016llx", static_cast<int>(kSubscriptionQuery.size()),
                  kSubscriptionQuery.data(), static_cast<unsigned long long>(id));
    write_program_address(out, onvif_path, query);
}

// The text of the operation's child, or NULL-like empty with found false.
std::string_view child_text(const soap_document &request, std::string_view ns,
                            std::string_view name, bool &found) {
    std::size_t at = request.child(request.operation(), ns, name);
    found = at != kNoElement;
    return found ? trimmed(request.at(at).text) : std::string_view{};
}

void write_times(answer_text &out, std::string_view prefix, std::int64_t now,
                 std::int64_t terminates) {
    out.raw("<").raw(prefix).raw(":CurrentTime>");
    write_utc(out, now);
    out.raw("</").raw(prefix).raw(":CurrentTime><").raw(prefix).raw(":TerminationTime>");
    write_utc(out, terminates);
    out.raw("</").raw(prefix).raw(":TerminationTime>");
}

void simple_item(answer_text &out, std::string_view name, std::string_view value) {
    out.raw("<tt:SimpleItem Name=\"").raw(name).raw("\" Value=\"").escaped(value).raw("\"/>");
}

void write_message(answer_text &out, const settings_change &change) {
    out.raw("<wsnt:NotificationMessage><wsnt:Topic Dialect=\"")
        .raw(kTopicDialect)
        .raw("\">")
        .raw(kSettingsTopic)
        .raw("</wsnt:Topic><wsnt:Message><tt:Message UtcTime=\"");
    write_utc(out, change.time);
    out.raw("\"><tt:Source>");
    simple_item(out, "VideoSourceToken", kVideoSourceToken);
    out.raw("</tt:Source><tt:Data>");
    simple_item(out, "Settings", change.settings);
    simple_item(out, "Program", change.program);
    simple_item(out, "User", change.user);
    out.raw("</tt:Data></tt:Message></wsnt:Message></wsnt:NotificationMessage>");
}

// --- the operations ---

void get_service_capabilities(const soap_document &, soap_response &response, const requester &) {
    answer_text &out = response.body();
    out.raw("<tev:GetServiceCapabilitiesResponse").raw(kEventNamespaces).raw(">");
    write_events_capabilities(out);
    out.raw("</tev:GetServiceCapabilitiesResponse>");
    response.send_ok();
}

void get_event_properties(const soap_document &, soap_response &response, const requester &) {
    answer_text &out = response.body();
    out.raw("<tev:GetEventPropertiesResponse")
        .raw(kEventNamespaces)
        .raw(" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
             "<tev:TopicNamespaceLocation>http://www.onvif.org/onvif/ver10/topics/topicns.xml"
             "</tev:TopicNamespaceLocation><wsnt:FixedTopicSet>true</wsnt:FixedTopicSet>"
             "<wstop:TopicSet><tns1:VideoSource><tns1:ImagingSettings wstop:topic=\"true\">"
             "<tt:MessageDescription IsProperty=\"false\"><tt:Source><tt:SimpleItemDescription "
             "Name=\"VideoSourceToken\" Type=\"tt:ReferenceToken\"/></tt:Source><tt:Data>"
             "<tt:SimpleItemDescription Name=\"Settings\" Type=\"xs:string\"/>"
             "<tt:SimpleItemDescription Name=\"Program\" Type=\"xs:string\"/>"
             "<tt:SimpleItemDescription Name=\"User\" Type=\"xs:string\"/></tt:Data>"
             "</tt:MessageDescription></tns1:ImagingSettings></tns1:VideoSource></wstop:TopicSet>"
             "<wsnt:TopicExpressionDialect>")
        .raw(kTopicDialect)
        .raw("</wsnt:TopicExpressionDialect><wsnt:TopicExpressionDialect>"
             "http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete"
             "</wsnt:TopicExpressionDialect>"
             // The schema asks for one content filter dialect; a filter is taken, not applied.
             "<tev:MessageContentFilterDialect>"
             "http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter"
             "</tev:MessageContentFilterDialect><tev:MessageContentSchemaLocation>"
             "http://www.onvif.org/onvif/ver10/schema/onvif.xsd"
             "</tev:MessageContentSchemaLocation></tev:GetEventPropertiesResponse>");
    response.send_ok();
}

// A termination time asked (or the default), cut to the longest; false when it is not a time
// ahead of now.
bool termination_of(std::string_view text, bool given, std::time_t now, std::int64_t *terminates) {
    std::int64_t when = static_cast<std::int64_t>(now) + kDefaultSubscriptionSeconds;
    if (given && !parse_time_or_duration(text, now, &when))
        return false;
    if (when <= static_cast<std::int64_t>(now))
        return false;
    if (when > static_cast<std::int64_t>(now) + kMaxSubscriptionSeconds)
        when = static_cast<std::int64_t>(now) + kMaxSubscriptionSeconds;
    *terminates = when;
    return true;
}

void create_pull_point_subscription(const soap_document &request, soap_response &response,
                                    const requester &) {
    std::time_t now = seconds_now();
    bool given = false;
    std::string_view asked = child_text(request, kTev, "InitialTerminationTime", given);
    std::int64_t terminates = 0;
    if (!termination_of(asked, given, now, &terminates))
        return response.send_fault(kBadTermination);
    // Only what is saved from now on: the changes before are not this subscriber's news.
    std::uint64_t latest = 0;
    read_changes(kChangeFolder, 0, nullptr, 0, &latest);
    subscription made;
    subscription_result result = create_subscription(now, terminates, latest, &made);
    if (result != subscription_result::done)
        return response.send_fault(fault_of(result));
    answer_text &out = response.body();
    out.raw("<tev:CreatePullPointSubscriptionResponse")
        .raw(kEventNamespaces)
        .raw("><tev:SubscriptionReference><wsa:Address>");
    write_subscription_address(out, made.id);
    out.raw("</wsa:Address></tev:SubscriptionReference>");
    write_times(out, "wsnt", now, terminates);
    out.raw("</tev:CreatePullPointSubscriptionResponse>");
    response.send_ok();
}

void pull_messages(const soap_document &request, soap_response &response, const requester &) {
    std::time_t now = seconds_now();
    subscription found;
    if (!addressed_subscription(now, &found, response))
        return;
    bool given = false;
    std::int64_t timeout = 0;
    if (!parse_duration(child_text(request, kTev, "Timeout", given), &timeout))
        return response.send_fault(kBadTimeout);
    std::string_view limit_text = child_text(request, kTev, "MessageLimit", given);
    char limit_buffer[kLimitTextRoom] = {};
    if (limit_text.empty() || limit_text.size() >= sizeof limit_buffer)
        return response.send_fault(kBadLimit);
    limit_text.copy(limit_buffer, limit_text.size());
    int limit = parse_int32(limit_buffer);
    if (limit < 1)
        return response.send_fault(kBadLimit);

    settings_change changes[kChangeEntries];
    std::size_t most = static_cast<std::size_t>(limit) < kChangeEntries
                           ? static_cast<std::size_t>(limit)
                           : kChangeEntries;
    std::uint64_t latest = 0;
    std::size_t count = read_changes(kChangeFolder, found.delivered, changes, most, &latest);
    std::int64_t wait = timeout < kMostPullWaitSeconds ? timeout : kMostPullWaitSeconds;
    std::int64_t until = static_cast<std::int64_t>(now) + wait;
    while (count == 0 && static_cast<std::int64_t>(seconds_now()) < until) {
        usleep(kPullLookMicroseconds);
        count = read_changes(kChangeFolder, found.delivered, changes, most, &latest);
    }
    // A record started anew (after a reboot of /tmp) holds lower sequences: begin again there.
    if (latest < found.delivered)
        found.delivered = latest;
    if (count != 0)
        found.delivered = changes[count - 1].sequence;
    now = seconds_now();
    std::int64_t kept = static_cast<std::int64_t>(now) +
                        (timeout < kMaxSubscriptionSeconds ? timeout : kMaxSubscriptionSeconds);
    if (kept > found.terminates)
        found.terminates = kept;
    subscription_result result = update_subscription(found, now);
    if (result != subscription_result::done)
        return response.send_fault(fault_of(result));
    answer_text &out = response.body();
    out.raw("<tev:PullMessagesResponse").raw(kEventNamespaces).raw(">");
    write_times(out, "tev", now, found.terminates);
    for (std::size_t at = 0; at < count; ++at)
        write_message(out, changes[at]);
    out.raw("</tev:PullMessagesResponse>");
    response.send_ok();
}

void set_synchronization_point(const soap_document &, soap_response &response, const requester &) {
    // The topic has no property state to send again.
    response.body().raw("<tev:SetSynchronizationPointResponse").raw(kEventNamespaces).raw("/>");
    response.send_ok();
}

void renew(const soap_document &request, soap_response &response, const requester &) {
    std::time_t now = seconds_now();
    subscription found;
    if (!addressed_subscription(now, &found, response))
        return;
    bool given = false;
    std::string_view asked = child_text(request, kWsnt, "TerminationTime", given);
    if (!termination_of(asked, given, now, &found.terminates))
        return response.send_fault(kBadTermination);
    subscription_result result = update_subscription(found, now);
    if (result != subscription_result::done)
        return response.send_fault(fault_of(result));
    answer_text &out = response.body();
    out.raw("<wsnt:RenewResponse").raw(kEventNamespaces).raw("><wsnt:TerminationTime>");
    write_utc(out, found.terminates);
    out.raw("</wsnt:TerminationTime><wsnt:CurrentTime>");
    write_utc(out, now);
    out.raw("</wsnt:CurrentTime></wsnt:RenewResponse>");
    response.send_ok();
}

void unsubscribe(const soap_document &, soap_response &response, const requester &) {
    subscription_result result = remove_subscription(addressed_id(), seconds_now());
    if (result != subscription_result::done)
        return response.send_fault(fault_of(result));
    response.body().raw("<wsnt:UnsubscribeResponse").raw(kEventNamespaces).raw("/>");
    response.send_ok();
}

constexpr service_operation kOperations[] = {
    {"GetServiceCapabilities", get_service_capabilities, kBeforeLogin},
    {"GetEventProperties", get_event_properties, kReads},
    {"CreatePullPointSubscription", create_pull_point_subscription, kReads},
    {"PullMessages", pull_messages, kReads},
    {"SetSynchronizationPoint", set_synchronization_point, kReads},
};

// WS-BaseNotification's, at a pull point's address.
constexpr service_operation kManagerOperations[] = {
    {"Renew", renew, kReads},
    {"Unsubscribe", unsubscribe, kReads},
};

} // namespace

void write_events_capabilities(answer_text &out) {
    out.raw("<tev:Capabilities xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\" "
            "WSSubscriptionPolicySupport=\"false\" WSPullPointSupport=\"false\" "
            "WSPausableSubscriptionManagerInterfaceSupport=\"false\" "
            "MaxNotificationProducers=\"0\" MaxPullPoints=\"")
        .number(static_cast<long>(kMaxSubscriptions))
        .raw("\" PersistentNotificationStorage=\"false\"/>");
}

std::span<const service_operation> event_operations() {
    return kOperations;
}

std::span<const service_operation> subscription_manager_operations() {
    return kManagerOperations;
}
