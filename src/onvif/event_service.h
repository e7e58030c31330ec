// The Events service: one topic, the settings change (change_record.h), which every save through
// the update step raises, whoever made it (the page through sensor.cgi, or an ONVIF client), and
// ONVIF's real-time pull point to receive it (CreatePullPointSubscription, PullMessages, Renew,
// Unsubscribe; subscription_store.h keeps them). No WS-BaseNotification producer (Subscribe) and
// no filters: a pull point gets every change.
//
//   GetServiceCapabilities       before a login
//   GetEventProperties           the topic set
//   CreatePullPointSubscription  a subscription terminating at InitialTerminationTime (a duration
//                                or a UTC time, kDefaultSubscriptionSeconds without one, cut to
//                                kMaxSubscriptionSeconds); its address is kSubscriptionPath plus
//                                its id beside the services, or the program's address with
//                                ?kSubscriptionQuery=id. kMaxSubscriptions live at once, then a
//                                receiver fault (ter:Action)
//   PullMessages, Renew, Unsubscribe
//                                sent to a subscription's address; one that is unknown or has
//                                ended: env:Sender ter:InvalidArgVal
//   PullMessages                 the changes waiting, up to MessageLimit, at once; with none it
//                                waits for one up to Timeout, but never longer than
//                                kMostPullWaitSeconds (each wait is a live CGI process): the
//                                answer is then empty and the client pulls again. The
//                                subscription then lives at least Timeout longer.
#pragma once

#include <span>
#include <string_view>

#include "onvif_service.h"

inline constexpr std::string_view kEventsNamespace = "http://www.onvif.org/ver10/events/wsdl";
inline constexpr std::string_view kNotificationNamespace = "http://docs.oasis-open.org/wsn/b-2";
inline constexpr int kEventsVersion[2] = {21, 6};

inline constexpr long kDefaultSubscriptionSeconds = 60;
inline constexpr long kMostPullWaitSeconds = 5;
inline constexpr std::string_view kSubscriptionPath = "/onvif/subscription_";
inline constexpr std::string_view kSubscriptionQuery = "subscription";

// The events service's capabilities element, for GetServices as well.
void write_events_capabilities(answer_text &out);
// The Events namespace's operations, and the subscription manager's of WS-BaseNotification's.
std::span<const service_operation> event_operations();
std::span<const service_operation> subscription_manager_operations();
