// The events service's pull-point subscriptions, shared by every process of the program (one
// process serves one request), in kSubscriptionStoreName in the program's folder under its rules
// (program_folder.h): a table of fixed size, locked while it is read and written and never while
// a pull waits, rebuilt empty when its size, header or an entry's check is wrong.
//
// A subscription is its id (64 random bits, which its address names), its termination time and
// the last change it has been given (change_record.h). At most kMaxSubscriptions live at once; an
// expired one frees its slot for the next creation, so a client that never unsubscribes holds a
// slot only until its termination time, at most kMaxSubscriptionSeconds ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

inline constexpr char kSubscriptionStoreName[] = "subscriptions";
inline constexpr std::size_t kMaxSubscriptions = 16;
// A termination time asked further ahead is cut to this; a client renews well before.
inline constexpr long kMaxSubscriptionSeconds = 3600;

struct subscription {
    std::uint64_t id = 0;        // 0: none
    std::int64_t terminates = 0; // seconds since the epoch
    std::uint64_t delivered = 0; // the sequence of the last change given to its client
};

enum class subscription_result {
    done,
    unknown,    // no live subscription of that id
    full,       // kMaxSubscriptions live ones: none made
    unavailable // the store cannot be used (the folder or the file is not the program's)
};

// A new subscription terminating at terminates, given changes after delivered; *made holds it.
subscription_result create_subscription(std::time_t now, std::int64_t terminates,
                                        std::uint64_t delivered, subscription *made);
// The live subscription of this id into *found.
subscription_result find_subscription(std::uint64_t id, std::time_t now, subscription *found);
// The live subscription of updated.id takes updated's termination time and delivered sequence.
subscription_result update_subscription(const subscription &updated, std::time_t now);
// The subscription of this id ends now.
subscription_result remove_subscription(std::uint64_t id, std::time_t now);
