// The update step, the settle wait and the stored report (see update.h). A save logs its audit
// line and writes its change record (change_record.h) once the file has changed and before the
// image daemon is told, so that a daemon that cannot be reached still leaves the change on record.
#include "update.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

#include "preview.h"
#include "change_record.h"
#include "checks.h"
#include "commit_window.h"
#include "settings_lines.h"
#include "settings_table.h"
#include "settings_text.h"
#include "text.h"
#include "translation.h"
#include "trusted_users.h"
#include "wall_clock.h"

const char def_conf[] = "/defconf/conf.img";
const char kBusyMarker[] = "/tmp/PushFocusRunning";
const char kLiveImageState[] = "/tmp/imgset";

namespace {

// The WDR level a received word asks for is its file value: "high" is stored as 3. -1 when
// nothing, or no word of the setting, was received.
int requested_wdr_level(const char *received) {
    if (received == nullptr)
        return -1;
    for (std::size_t slot = 0; slot < kTranslationWords && kSettleLevels.web_words[slot]; ++slot) {
        if (same(kSettleLevels.web_words[slot], received))
            return parse_int32(kSettleLevels.conf_words[slot]);
    }
    return -1;
}

// One message to the daemon, kept in the outcome: ok, or not_told.
status tell(const char *payload, update_outcome *outcome) {
    trigger_exchange &exchange = outcome->exchanges[outcome->exchange_count++];
    return tell_image_daemon(payload, &exchange);
}

status save(const parameter_row *table, const requester &by, update_outcome *outcome) {
    // The audit names what each setting held before; nothing else in the save needs it.
    parameter_row stored[kParameterTableRows];
    std::copy(table, table + kParameterTableRows, stored);
    bool stored_known = false;
    // From before the file is replaced until the daemon has both messages (commit_window.h).
    commit_window window;
    status saved = save_settings(table, sys_conf, stored, &stored_known);
    if (saved != status::ok)
        return saved;
    if (stored_known)
        passing_key_value(stored, key_value, translation::to_web);
    audit_save(by, table, stored_known ? stored : nullptr);
    // Lost where it cannot be written: a subscriber then misses one change, the save stands.
    record_change(kChangeFolder, by, table, seconds_now());
    usleep(kBeforeSaveMessage);
    if (tell(kWhiteBalanceSaveCommand, outcome) != status::ok)
        return status::not_told;
    sleep(kBeforeReloadMessage);
    return tell(kReloadCommand, outcome);
}

status preview(const parameter_row *table, update_outcome *outcome) {
    char *command = preview_command(table, "", preview_mode::every_pair);
    if (command == nullptr)
        return status::no_memory;
    status told = tell(command, outcome);
    std::free(command);
    return told;
}

} // namespace

bool camera_busy() {
    struct stat marker {};
    return lstat(kBusyMarker, &marker) == 0 && is_trusted_user(marker.st_uid);
}

void apply_update(parameter_row *table, bool previewed, const requester &by, number_texts *numbers,
                  update_outcome *outcome) {
    *outcome = {};
    outcome->previewed = previewed;
    if (camera_busy()) {
        outcome->result = status::busy;
        return;
    }
    add_update_checks(table);
    if (check_rows(table, &outcome->refusal) != status::ok) {
        outcome->result = status::refused;
        return;
    }
    write_numbers_in_normal_form(table, numbers);
    passing_key_value(table, key_value, translation::to_file);
    outcome->requested_wdr = requested_wdr_level(received_value(table, kSettleSetting.web_name));
    outcome->result = previewed ? preview(table, outcome) : save(table, by, outcome);
}

status settle_after_update(int requested_wdr) {
    // The sensor type of this request: -1 while SNR_TYPE cannot be read.
    int type = -1;
    GetSnrType(&type);
    char live_text[kSettingBufferSize] = {};
    int live_wdr = -1;
    status live = status::ok;
    if (sysconf_fget(kLiveImageState, kSettleSetting.conf_key, live_text, sizeof live_text) < 0)
        live = status::read_failed;
    else
        live_wdr = parse_int32(live_text);
    if (type == kWdrSensorType && requested_wdr != -1 && requested_wdr != live_wdr)
        sleep(kSettleSeconds);
    return live;
}

status read_stored_report(parameter_row *table) {
    init_cgi_bean(table, kRegisteredSettings, key);
    status result = read_settings(table, sys_conf);
    if (result == status::ok)
        passing_key_value(table, key_value, translation::to_web);
    return result;
}

stored_settings::stored_settings() : result_(read_settings_file(sys_conf, &text_)) {}

stored_settings::~stored_settings() {
    std::free(text_.data);
}

const parameter_row *stored_settings::rows() {
    if (!filled_ && result_ == status::ok) {
        filled_ = true;
        init_cgi_bean(table_, kRegisteredSettings, key);
        rows_ok_ = fill_settings(table_, text_.data) == status::ok;
        if (rows_ok_)
            passing_key_value(table_, key_value, translation::to_web);
    }
    return rows_ok_ ? table_ : nullptr;
}
