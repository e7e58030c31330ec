// Dropping root (see privileges.h).
#include "privileges.h"

#include <cerrno>
#include <cstdlib>

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// A decimal UID, false when the text is anything else.
bool numeric_id(const char *text, uid_t &id) {
    if (*text == '\0')
        return false;
    unsigned long value = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || value > 0x7fffffffUL / 10)
            return false;
        value = value * 10 + static_cast<unsigned long>(*c - '0');
    }
    id = static_cast<uid_t>(value);
    return true;
}

} // namespace

privilege_result drop_privileges(const char *user) {
    if (getuid() != 0 && geteuid() != 0)
        return privilege_result::kept;
    if (user == nullptr || *user == '\0')
        return privilege_result::no_user;
    uid_t uid = 0;
    gid_t gid = 0;
    if (numeric_id(user, uid)) {
        gid = static_cast<gid_t>(uid);
    } else {
        const passwd *entry = getpwnam(user);
        if (entry == nullptr)
            return privilege_result::unknown;
        uid = entry->pw_uid;
        gid = entry->pw_gid;
    }
    if (uid == 0 || gid == 0)
        return privilege_result::root_named;
    if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
        return privilege_result::failed;
    if (getuid() != uid || geteuid() != uid || getgid() != gid || getegid() != gid) {
        errno = EPERM;
        return privilege_result::failed;
    }
    if (setuid(0) == 0) {
        errno = EPERM;
        return privilege_result::failed;
    }
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    return privilege_result::dropped;
}
