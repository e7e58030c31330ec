// The trusted users (see trusted_users.h).
#include "trusted_users.h"

#include <unistd.h>

namespace {

// The integrator's users, as numbers; the build passes SENSOR_TRUSTED_UIDS as a comma-separated
// list. Root stands in for an empty list, so that the table is never empty.
#ifdef SENSOR_TRUSTED_UIDS
constexpr uid_t kIntegratorUsers[] = {SENSOR_TRUSTED_UIDS};
#else
constexpr uid_t kIntegratorUsers[] = {0};
#endif

} // namespace

bool is_program_user(uid_t user) {
    return user == 0 || user == geteuid();
}

bool is_trusted_user(uid_t user) {
    if (is_program_user(user))
        return true;
    for (uid_t trusted : kIntegratorUsers) {
        if (user == trusted)
            return true;
    }
    return false;
}
