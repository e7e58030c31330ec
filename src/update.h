// The update step that both programs share (update.cpp): a request's received values checked,
// numbers put in normal form, translated to file values, then saved (the rewrite, the audit line,
// the image daemon's two messages) or previewed (one message); the settle wait that ends it; the
// stored report that both programs read; and the busy marker.
//
// Every step here returns what happened and prints nothing: sensor.cgi's driver prints the lines
// the page has always received, onvif.cgi answers each outcome with a fault of its own.
#pragma once

#include <cstddef>

#include <sys/types.h>

#include "audit.h"
#include "checks.h"
#include "parameter_table.h"
#include "settings_file.h"
#include "status.h"
#include "trigger.h"

struct number_texts;

extern const char def_conf[]; // the factory defaults file
extern const char kBusyMarker[];
extern const char kLiveImageState[];

// The fixed waits, which the image daemon needs to take a change up. A save sends its first
// message kBeforeSaveMessage after the rewrite and its second kBeforeReloadMessage later; a
// type-2 sensor then waits kSettleSeconds for a requested WDR level, and kReloadSettleSeconds
// after a reload.
inline constexpr useconds_t kBeforeSaveMessage = 200000;
inline constexpr unsigned kBeforeReloadMessage = 1;
inline constexpr unsigned kSettleSeconds = 3;
inline constexpr unsigned kReloadSettleSeconds = 3;
// The sensor type whose WDR level takes time to settle.
inline constexpr int kWdrSensorType = 2;

// The image daemon's command that has it read the settings file again.
inline constexpr char kReloadCommand[] = "RELOAD=1";
// The messages of one change: a save sends two, a preview one.
inline constexpr std::size_t kMessagesPerChange = 2;

// What one update came to, by result:
//   ok            saved or previewed, and the image daemon told
//   refused       a value failed its check (refusal says which and why); nothing changed
//   busy          the camera is focusing; nothing changed
//   no_memory, cannot_open, read_failed, cannot_write, write_failed, rename_failed
//                 not stored, for that reason (settings_text.h); a preview: no memory for its
//                 command. The daemon was not told.
//   not_told      stored or previewed, but the image daemon was not told: the last exchange says
//                 why
// The exchanges hold what each message met, in order, replies included.
struct update_outcome {
    status result = status::ok;
    bool previewed = false;
    check_refusal refusal;
    trigger_exchange exchanges[kMessagesPerChange];
    std::size_t exchange_count = 0;
    // The WDR level the update asked for as a file value, -1 for none: what the settle wait needs.
    int requested_wdr = -1;
};

// true when the busy marker is there and a trusted user made it: anyone may create files in /tmp.
bool camera_busy();
// The update of the rows received into table (merged by get_input_bean): checks registered and
// run, the numbers in normal form (kept in *numbers, which the table points into while it is
// used), the translation to file values, then the save or the preview, as *outcome tells.
void apply_update(parameter_row *table, bool previewed, const requester &by, number_texts *numbers,
                  update_outcome *outcome);
// The settle wait that ends every update once its answer is out: on a type-2 sensor, kSettleSeconds
// while the live image state does not hold the requested WDR level. ok, or read_failed when the
// live state could not be read, which counts as not holding it.
status settle_after_update(int requested_wdr);
// The stored settings with web words, as the report gives them: a table registered afresh and
// filled from the settings file. ok, or why the file could not be read (settings_text.h).
status read_stored_report(parameter_row *table);

// The same in two steps, for a reader that needs the rows only sometimes: the file is read whole
// when the object is made (result() is ok, or why it could not be read, as read_stored_report
// says), and the rows are registered and filled from that text at the first rows(), which is NULL
// when memory ran out for them. Filling the rows costs most of the read.
class stored_settings {
  public:
    stored_settings();
    ~stored_settings();
    stored_settings(const stored_settings &) = delete;
    stored_settings &operator=(const stored_settings &) = delete;
    status result() const { return result_; }
    const parameter_row *rows();

  private:
    file_text text_;
    status result_;
    bool filled_ = false;
    bool rows_ok_ = false;
    parameter_row table_[kParameterTableRows] = {};
};
