// The record of the last settings changes: every save through the update step (sensor.cgi's page
// and onvif.cgi alike) writes one entry, which names the settings it changed, the program that
// served it and the user who asked, so that the ONVIF events service can tell a subscribed client
// that another one changed the picture. The core writes it and never reads it back for itself.
//
// The file kChangeFileName in kChangeFolder holds a header and kChangeEntries fixed-size entries,
// a ring: entry n (n = 1, 2, ...) sits in slot n % kChangeEntries, so the newest kChangeEntries
// changes are kept and older ones are overwritten. /tmp is open to every user of the camera, so
// the folder counts only when it is a real folder of root or the program's user that nobody else
// can write, and the file only when it is such a file too: sensor.cgi and onvif.cgi run as the
// one user of the web server, which makes the folder (mode 0700) at its first save. Each entry
// carries a check over its fields, so that a torn or foreign entry is skipped, not believed; a
// file of the wrong size or header is started anew.
//
// A save costs one lock, one read of the file (about 2 KiB) and one write of its entry; a reader
// takes the lock shared and reads the file once. A record that cannot be written is lost and
// nothing else: the save itself never fails for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "audit.h"
#include "parameter_table.h"

inline constexpr char kChangeFolder[] = "/tmp/sensor-changes";
inline constexpr char kChangeFileName[] = "changes";
inline constexpr std::size_t kChangeEntries = 8;
// Each text is cut to its field, its last byte always NUL.
inline constexpr std::size_t kChangeProgramBytes = 16;
inline constexpr std::size_t kChangeUserBytes = 40;
// The web names of the settings changed, comma-separated; a list that does not fit ends in "...".
inline constexpr std::size_t kChangeSettingsBytes = 192;

struct settings_change {
    std::uint64_t sequence; // 1 for the first change the file holds; 0 in a free slot
    std::int64_t time;      // when it was saved, seconds since the epoch
    char program[kChangeProgramBytes];
    char user[kChangeUserBytes]; // empty when the requester was not known
    char settings[kChangeSettingsBytes];
    std::uint32_t check;
    std::uint32_t reserved;
};
// No padding: every byte before the check is written and checked.
static_assert(sizeof(settings_change) ==
              16 + kChangeProgramBytes + kChangeUserBytes + kChangeSettingsBytes + 8);

// Records the save of table's received rows by `by` at now in folder's change file (kChangeFolder
// on the camera). false when it could not be written.
bool record_change(const char *folder, const requester &by, const parameter_row *table,
                   std::time_t now);

// The changes after sequence `after`, oldest first, at most max of them into out; the count.
// *latest is the newest sequence the file holds (0 when none, or when it cannot be read): a
// subscriber that starts now waits for changes after it.
std::size_t read_changes(const char *folder, std::uint64_t after, settings_change *out,
                         std::size_t max, std::uint64_t *latest);
