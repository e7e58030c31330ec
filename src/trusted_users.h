// Whom the program believes at its fixed paths. /tmp is open to every user of the camera, and a
// settings folder may be too, so a file, a socket or a link found there counts only when one of
// the users below put it there:
//
//   root, the user the program runs as, and the users the integrator names at build time
//   (SENSOR_TRUSTED_UIDS, for instance the image daemon's)   the busy marker, the trigger socket
//   root and the user the program runs as                    a symbolic link at a settings file,
//                                                            and the folder that holds it
//
// Only numbers are compared: nothing here reads the user database.
#pragma once

#include <sys/types.h>

// true when the user is one of the trusted users above.
bool is_trusted_user(uid_t user);
// true when the user is root or the user the program runs as.
bool is_program_user(uid_t user);
