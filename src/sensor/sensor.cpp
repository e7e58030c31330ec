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
// wait. A failure prints one line and gives the exit status -1; an image daemon that cannot be
// told ends the request with status 1, after the line that says why. The update step is the
// core's (update.h): it returns what happened, and say_update prints it. "wirte" in the save's
// failure line is what the page has always received.
#include "sensor.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include <unistd.h>

#include "audit.h"
#include "cgi_input.h"
#include "checks.h"
#include "parameter_table.h"
#include "report.h"
#include "request_guard.h"
#include "settings_lines.h"
#include "settings_table.h"
#include "settings_text.h"
#include "status.h"
#include "text.h"
#include "translation.h"
#include "trigger.h"

namespace {

constexpr char kResetCommand[] = "RESET=1";

#ifdef SENSOR_CHANGES_BY_GET
constexpr bool kChangesByGet = true;
#else
constexpr bool kChangesByGet = false;
#endif

constexpr char kPostMethod[] = "POST";

// A request asks for a change when it names a setting or a control parameter, whatever the value.
bool asks_for_change(const cgi_var *vars, const parameter_row *table) {
    for (const cgi_var *var = vars; var->name != nullptr; ++var) {
        if (registered_row(table, var->name) >= 0 || same(var->name, kResetParameter) ||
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

void print_busy_answer() {
    std::printf("{\"%s\":\"yes\"}\r\n", kBusyAnswerKey);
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
    std::fflush(stdout);
    if (settle_after_update(requested_wdr) != status::ok)
        std::fprintf(stderr, "sysconf_fget %s failed!\n", kSettleSetting.conf_key);
}

int report_tail(parameter_row *table, int requested_wdr) {
    passing_key_value(table, key_value, translation::to_web);
    print_report(report_mode::visible_rows, table);
    settle_wait(requested_wdr);
    return 0;
}

int stored_report(parameter_row *table) {
    if (get_conf(table, sys_conf) == 0) {
        write_line("read conf error\r");
        return -1;
    }
    return report_tail(table, -1);
}

int refuse_cross_site(const request_origin &from) {
    write_line("cross-site request refused\r");
    audit_refusal(cgi_requester(kSensorProgram), from);
    return -1;
}

int reset_mode(parameter_row *table) {
    call_imgset(kResetCommand);
    audit_reset(cgi_requester(kSensorProgram));
    if (get_conf(table, def_conf) == 0) {
        write_line("read defconf error\r");
        return -1;
    }
    // The factory settings are reported with the deflicker the camera actually runs on.
    const char *kept_key = kResetKeepsSetting.conf_key;
    if (char *stored = get_conf_value(kept_key, sys_conf)) {
        for (parameter_row *row = table; row->name != nullptr; ++row) {
            if (std::strcmp(row->conf_key, kept_key) == 0) {
                row->value = stored;
                row->report_value = stored;
            }
        }
    }
    return report_tail(table, -1);
}

int reload_mode() {
    call_imgset(kReloadCommand);
    audit_reload(cgi_requester(kSensorProgram));
    std::printf("{\"%s\":\"1\"}", kReloadAnswerKey);
    int type = -1;
    GetSnrType(&type);
    if (type == kWdrSensorType)
        wait_for_image_daemon(kReloadSettleSeconds);
    return 0;
}

// What the update came to, said as the page has always read it: 0 when the report is to follow,
// else the exit status after the lines.
int say_update(const update_outcome &outcome) {
    for (std::size_t i = 0; i < outcome.exchange_count; ++i)
        print_exchange(outcome.exchanges[i]);
    switch (outcome.result) {
    case status::ok:
        return 0;
    case status::refused:
        print_refusal(outcome.refusal);
        write_line("var Error\r");
        return -1;
    case status::busy:
        print_busy_answer();
        return 0;
    case status::not_told:
        return 1;
    default:
        if (outcome.previewed) {
            print_no_memory_line();
        } else {
            print_save_failure(outcome.result, sys_conf);
            write_line("wirte conf error\r");
        }
        return -1;
    }
}

int update_mode(parameter_row *table) {
    bool previewed = is_set(received_value(table, kPreviewParameter));
    number_texts numbers{};
    update_outcome outcome;
    apply_update(table, previewed, cgi_requester(kSensorProgram), &numbers, &outcome);
    int said = say_update(outcome);
    if (outcome.result != status::ok)
        return said;
    if (get_conf(table, sys_conf) == 0) {
        write_line("read conf error\r");
        return -1;
    }
    return report_tail(table, outcome.requested_wdr);
}

} // namespace

int run_cgi_request() {
    print_header_block();

    parameter_row table[kParameterTableRows] = {};
    init_cgi_bean(table, kRegisteredSettings, key);

    // Every request with parameters asks for a change, whether or not the camera is busy: one
    // that another site sent is refused before anything else is looked at, a form body before a
    // byte of it is read.
    request_origin from = read_request_origin();
    bool cross_site = is_cross_site(from);
    bool posted = same(cgi_variable("REQUEST_METHOD"), kPostMethod);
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
        print_busy_answer();
        return 0;
    }
    get_input_bean(vars, table);
    if (is_set(received_value(table, kResetParameter)))
        return reset_mode(table);
    if (is_set(received_value(table, kReloadParameter)))
        return reload_mode();
    return update_mode(table);
}
