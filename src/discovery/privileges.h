// Leaving root for good before the responder reads a single datagram.
//
// A process started as root takes the user named (a name from the system's user database, or a
// numeric UID, which then takes the same number as its group): its supplementary groups become
// that user's primary group alone, then its group and user IDs change, each step checked, and a
// last check makes sure root cannot be had back. Without a user, or with root itself named,
// it refuses to go on. A process started as another user stays as it is.
#pragma once

enum class privilege_result {
    kept,       // not root: nothing to drop
    dropped,    // now the user named
    no_user,    // root, and no user named
    unknown,    // no such user
    root_named, // the user named is root
    failed,     // a step failed (errno says which)
};

privilege_result drop_privileges(const char *user);
