// The request driver: the frame of every request and its modes. It prints the header block,
// registers the 25 settings in the parameter table, decodes the request and sends it to one mode:
//
//   sent for another site          a form body refused unread; parameters of a GET refused
//   no parameters                  report of the stored settings
//   GET or HEAD                    a change asked for is refused (use POST); else the report
//   the busy marker exists         the busy answer (a marker of a trusted user only)
//   reset=1                        the daemon resets; report of the factory settings
//   reload=1                       the daemon reloads; the reload answer
//   anything else                  update: checked, then saved or previewed; report
//
// Changes are made by POST only: a link, an image or a form of another site makes the owner's
// browser send a GET with the login and, to a camera at a plain http address, without any header
// the cross-site rule could see. The build option SENSOR_CHANGES_BY_GET brings back the GET that
// changes, for tools that still need it; it leaves every camera it is built into open to that.
//
// Every report ends with the same tail: file values back to web words, the report, the settle
// wait. A failure prints one line and gives the exit status -1; the trigger client ends the
// process with status 1 when the image daemon cannot be reached. giSensorCgi is set by the reset
// and reload modes and tested by the reset mode right after; nothing else reads it. "wirte" in the
// save's failure line is what the page has always received.
#include "sensor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "audit.h"
#include "cgi_input.h"
#include "checks.h"
#include "commit_window.h"
#include "parameter_table.h"
#include "preview.h"
#include "report.h"
#include "request_bounds.h"
#include "request_guard.h"
#include "settings_lines.h"
#include "settings_table.h"
#include "settings_text.h"
#include "text.h"
#include "translation.h"
#include "trigger.h"
#include "trusted_users.h"

const char def_conf[] = "/defconf/conf.img";
const char kBusyMarker[] = "/tmp/PushFocusRunning";
const char kLiveImageState[] = "/tmp/imgset";

int giSensorCgi = 0;

namespace {

constexpr char kResetCommand[] = "RESET=1";
constexpr char kReloadCommand[] = "RELOAD=1";

#ifdef SENSOR_CHANGES_BY_GET
constexpr bool kChangesByGet = true;
#else
constexpr bool kChangesByGet = false;
#endif

constexpr char kPostMethod[] = "POST";

// A request asks for a change when it names a setting or a control parameter, whatever the value.
bool asks_for_change(const cgi_var *vars, const cgi_bean *table) {
    for (const cgi_var *var = vars; var->name != nullptr; ++var) {
        if (serach_cgi_bean_name(table, var->name) >= 0 || same(var->name, kResetParameter) ||
            same(var->name, kReloadParameter) || same(var->name, kPreviewParameter))
            return true;
    }
    return false;
}

// A mode counts only when its value is exactly kModeSet.
bool is_set(const char *value) {
    return value != nullptr && std::strcmp(value, kModeSet) == 0;
}

void write_line(const char *text) {
    std::printf("%s\n", text);
}

// Two lines, each ended by "\r\n", and the empty line: written in one call.
void print_header_block() {
    constexpr std::string_view kHeaderBlock =
        "Content-type: text/plain\r\nExpires: Thu, 01 Dec 1994 16:00:00 GMT\r\n\r\n";
    std::fwrite(kHeaderBlock.data(), 1, kHeaderBlock.size(), stdout);
}

// The answer is complete before any of the waits for the image daemon: let it out first.
void wait_for_image_daemon(unsigned seconds) {
    std::fflush(stdout);
    sleep(seconds);
}

// Waits before the process ends while a type-2 sensor has not reached a requested WDR level.
void settle_wait(int requested_wdr) {
    // The sensor type of this request: -1 while SNR_TYPE cannot be read.
    int type = -1;
    GetSnrType(&type);
    char live_text[kSettingBufferSize] = {};
    int live_wdr = -1;
    if (sysconf_fget(kLiveImageState, kSettleSetting.conf_key, live_text, sizeof live_text) < 0)
        std::fprintf(stderr, "sysconf_fget %s failed!\n", kSettleSetting.conf_key);
    else
        live_wdr = parse_int32(live_text);
    if (type == kWdrSensorType && requested_wdr != -1 && requested_wdr != live_wdr)
        wait_for_image_daemon(kSettleSeconds);
}

int report_tail(cgi_bean *table, int requested_wdr) {
    passing_key_value(table, key_value, translation::to_web);
    print_dao(report_mode::visible_rows, table);
    settle_wait(requested_wdr);
    return 0;
}

int stored_report(cgi_bean *table) {
    if (get_conf(table, sys_conf) == 0) {
        write_line("read conf error\r");
        return -1;
    }
    return report_tail(table, -1);
}

int refuse_cross_site(const request_origin &from) {
    write_line("cross-site request refused\r");
    audit_refusal(from);
    return -1;
}

int reset_mode(cgi_bean *table) {
    call_imgset(kResetCommand);
    audit_reset();
    giSensorCgi = 1;
    if (get_conf(table, def_conf) == 0) {
        write_line("read defconf error\r");
        return -1;
    }
    // The factory settings are reported with the deflicker the camera actually runs on.
    if (giSensorCgi == 1) {
        const char *kept_key = kResetKeepsSetting.conf_key;
        if (char *stored = get_conf_value(kept_key, sys_conf)) {
            for (cgi_bean *row = table; row->name != nullptr; ++row) {
                if (std::strcmp(row->conf_key, kept_key) == 0) {
                    row->value = stored;
                    row->report_value = stored;
                }
            }
        }
    }
    return report_tail(table, -1);
}

int reload_mode() {
    call_imgset(kReloadCommand);
    audit_reload();
    giSensorCgi = 1;
    std::printf("{\"%s\":\"1\"}", kReloadAnswerKey);
    int type = -1;
    GetSnrType(&type);
    if (type == kWdrSensorType)
        wait_for_image_daemon(kReloadSettleSeconds);
    return 0;
}

// The WDR level a received word asks for is its file value: "high" is stored as 3. -1 when
// nothing, or no word of the setting, was received.
int requested_wdr_level(const char *received) {
    if (received == nullptr)
        return -1;
    for (std::size_t slot = 0; slot < kTranslationWords && kSettleLevels.web_words[slot]; ++slot) {
        if (std::strcmp(kSettleLevels.web_words[slot], received) == 0)
            return parse_int32(kSettleLevels.conf_words[slot]);
    }
    return -1;
}

int save(cgi_bean *table) {
    // The audit names what each setting held before; nothing else in the save needs it.
    cgi_bean stored[kParameterTableRows];
    std::copy(table, table + kParameterTableRows, stored);
    bool stored_known = false;
    // From before the file is replaced until the daemon has both messages (commit_window.h).
    commit_window window;
    if (write_conf(table, sys_conf, stored, &stored_known) == 0) {
        write_line("wirte conf error\r");
        return -1;
    }
    if (stored_known)
        passing_key_value(stored, key_value, translation::to_web);
    // Logged before the image daemon is told, which may end the process: the file has changed by
    // now either way.
    audit_save(table, stored_known ? stored : nullptr);
    usleep(kBeforeSaveMessage);
    call_imgset(kWhiteBalanceSaveCommand);
    sleep(kBeforeReloadMessage);
    call_imgset(kReloadCommand);
    return 0;
}

int preview(const cgi_bean *table) {
    char *command = marge_imgset_string(table, "", preview_mode::every_pair);
    if (command == nullptr) {
        print_no_memory_line();
        return -1;
    }
    call_imgset(command);
    return 0;
}

int update_mode(cgi_bean *table) {
    bool previewed = is_set(serach_cgi_input_value(table, kPreviewParameter));
    int requested_wdr = -1;
    number_texts numbers{};
    if (apply_update(table, previewed, &numbers, &requested_wdr) != 0)
        return -1;
    if (get_conf(table, sys_conf) == 0) {
        write_line("read conf error\r");
        return -1;
    }
    return report_tail(table, requested_wdr);
}

} // namespace

bool camera_busy() {
    struct stat marker {};
    return lstat(kBusyMarker, &marker) == 0 && is_trusted_user(marker.st_uid);
}

int apply_update(cgi_bean *table, bool previewed, number_texts *numbers, int *requested_wdr) {
    add_update_checks(table);
    if (check_Vars(table) == 0) {
        write_line("var Error\r");
        return -1;
    }
    write_numbers_in_normal_form(table, numbers);
    passing_key_value(table, key_value, translation::to_file);
    *requested_wdr = requested_wdr_level(serach_cgi_input_value(table, kSettleSetting.web_name));
    return (previewed ? preview(table) : save(table)) != 0 ? -1 : 0;
}

void settle_after_update(int requested_wdr) {
    settle_wait(requested_wdr);
}

int run_cgi_request() {
    print_header_block();

    cgi_bean table[kParameterTableRows] = {};
    init_cgi_bean(table, kRegisteredSettings, key);

    // Every request with parameters asks for a change, whether or not the camera is busy: one
    // that another site sent is refused before anything else is looked at, a form body before a
    // byte of it is read.
    request_origin from = read_request_origin();
    bool cross_site = is_cross_site(from);
    bool posted = same(gogetenv("REQUEST_METHOD"), kPostMethod);
    if (cross_site && posted)
        return refuse_cross_site(from);
    int count = 0;
    cgi_var *vars = getCGIvars(&count);
    if (vars == nullptr)
        return -1;
    if (vars[0].name == nullptr)
        return stored_report(table);
    if (cross_site)
        return refuse_cross_site(from);
    if (!posted && !kChangesByGet) {
        if (asks_for_change(vars, table)) {
            write_line("use POST to change settings\r");
            return -1;
        }
        return stored_report(table);
    }
    if (camera_busy()) {
        std::printf("{\"%s\":\"yes\"}\r\n", kBusyAnswerKey);
        return 0;
    }
    get_input_bean(vars, table);
    if (is_set(serach_cgi_input_value(table, kResetParameter)))
        return reset_mode(table);
    if (is_set(serach_cgi_input_value(table, kReloadParameter)))
        return reload_mode();
    return update_mode(table);
}
