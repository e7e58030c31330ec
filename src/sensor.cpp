// The request driver of sensor.cgi: the header block, the parameter table, the choice of mode
// (report, busy, reset, reload, update by save or preview), the waits, and the exit status; with
// the static tables of the registered settings, the line-oriented settings access and the
// light-sensor switch.
#include "sensor.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <unistd.h>

#include "audit.h"
#include "msg_util.h"
#include "request_guard.h"
#include "settings_file.h"
#include "trigger.h"

const char sys_conf[] = "/sysconf/conf.img";
const char def_conf[] = "/defconf/conf.img";
const char kBusyMarker[] = "/tmp/PushFocusRunning";
const char kLiveImageState[] = "/tmp/imgset";
const char kTriggerSettings[] = "/sysconf/conf.trig";

int giSensorCgi = 0;

const key_pair key[kRegisteredSettings + 1] = {
    {"brightness", "IMG_BRIGHTNESS"},
    {"contrast", "IMG_CONTRAST"},
    {"saturation", "IMG_SATURATION"},
    {"sharpness", "IMG_SHARPNESS"},
    {"nf_level", "IMG_NF_LEVEL"},
    {"max_exposure", "2A_MAX_EXPOSURE"},
    {"man_exposure", "2A_MAN_EXPOSURE"},
    {"max_gain", "2A_MAX_GAIN"},
    {"man_gain", "2A_MAN_GAIN"},
    {"limit_upper", "2A_LIMIT_UPPER"},
    {"limit_lower", "2A_LIMIT_LOWER"},
    {"blc", "EXT_BLC"},
    {"whitebalance", "2A_AWB_EN"},
    {"autoexposure", "2A_AEC_EN"},
    {"autogaincontrol", "2A_AGC_EN"},
    {"autoexposurelimit", "2A_AEL_EN"},
    {"deflicker", "2A_DEFLICKER"},
    {"nf_mode", "IMG_NF_MODE"},
    {"mirror", "IMG_MIRROR"},
    {"flip", "IMG_FLIP"},
    {"dn_fps", "DN_FPS"},
    {"ext_wdr", "EXT_WDR"},
    {"env_pos", "ENV_POS"},
    {"autoiris", "2A_AIC_EN"},
    {"man_iris", "2A_MAN_IRIS"},
    {nullptr, nullptr},
};

const key_value_entry key_value[] = {
    {"whitebalance", {"disabled", "auto"}, {"0", "1"}},
    {"autoexposure", {"no", "yes"}, {"0", "1"}},
    {"autogaincontrol", {"no", "yes"}, {"0", "1"}},
    {"autoexposurelimit", {"no", "yes"}, {"0", "1"}},
    {"nf_mode", {"manual", "auto"}, {"0", "1"}},
    {"mirror", {"off", "on"}, {"0", "1"}},
    {"flip", {"off", "on"}, {"0", "1"}},
    {"ext_wdr", {"disable", "low", "medium", "high"}, {"0", "1", "2", "3"}},
    {"env_pos", {"indoor", "outdoor"}, {"0", "1"}},
    {"autoiris", {"no", "yes"}, {"0", "1"}},
    {nullptr, {}, {}},
};

namespace {

// Integer ranges of the checks: lower bound, then upper bound.
constexpr int kByteRange[2] = {0, 255};
constexpr int kMaxExposureRange[2] = {0, 4};
constexpr int kManExposureRange[2] = {0, 12};
constexpr int kGainRange[2] = {0, 6};
constexpr int kLimitRange[2] = {0, 4};
constexpr int kBlcRange[2] = {0, 8};
constexpr int kIrisRange[2] = {0, 13};
constexpr int kFpsRange[2] = {0, 3};
// deflicker is the one listed setting stored as its own word.
constexpr const char *kDeflickerWords[] = {"50", "60", nullptr};

} // namespace

const setting_check update_checks[] = {
    {"brightness", kCheckRange, kByteRange},
    {"contrast", kCheckRange, kByteRange},
    {"saturation", kCheckRange, kByteRange},
    {"sharpness", kCheckRange, kByteRange},
    {"nf_level", kCheckRange, kByteRange},
    {"max_exposure", kCheckRange, kMaxExposureRange},
    {"man_exposure", kCheckRange, kManExposureRange},
    {"max_gain", kCheckRange, kGainRange},
    {"man_gain", kCheckRange, kGainRange},
    {"limit_upper", kCheckRange, kLimitRange},
    {"limit_lower", kCheckRange, kLimitRange},
    {"blc", kCheckRange, kBlcRange},
    {"whitebalance", kCheckWords, nullptr},
    {"autoexposure", kCheckWords, nullptr},
    {"autogaincontrol", kCheckWords, nullptr},
    {"autoexposurelimit", kCheckWords, nullptr},
    {"nf_mode", kCheckWords, nullptr},
    {"mirror", kCheckWords, nullptr},
    {"flip", kCheckWords, nullptr},
    {"deflicker", kCheckWords, kDeflickerWords},
    {"ext_wdr", kCheckWords, nullptr},
    {"env_pos", kCheckWords, nullptr},
    {"autoiris", kCheckWords, nullptr},
    {"man_iris", kCheckRange, kIrisRange},
    {"dn_fps", kCheckRange, kFpsRange},
    {nullptr, kCheckNone, nullptr},
};

const char *const *accepted_words(const setting_check &check) {
    if (check.kind != kCheckWords)
        return nullptr;
    if (check.data != nullptr)
        return static_cast<const char *const *>(check.data);
    for (const key_value_entry *entry = key_value; entry->name != nullptr; ++entry) {
        if (std::strcmp(entry->name, check.name) == 0)
            return entry->web_words;
    }
    return nullptr;
}

namespace {

// Fixed waits of the save and the settle: the image daemon needs them to take a change up.
constexpr useconds_t kBeforeSaveMessage = 200000;
constexpr unsigned kBeforeReloadMessage = 1;
constexpr unsigned kSettleSeconds = 3;
constexpr int kWdrSensorType = 2;

// A mode value counts only as the one-character text "1".
bool is_set(const char *value) {
    return value != nullptr && std::strcmp(value, "1") == 0;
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
void wait_for_image_daemon() {
    std::fflush(stdout);
    sleep(kSettleSeconds);
}

// The sensor type of this request: -1 while SNR_TYPE cannot be read.
int sensor_type() {
    int type = -1;
    GetSnrType(&type);
    return type;
}

// Waits before the process ends while a type-2 sensor has not reached a requested WDR level.
void settle_wait(int requested_wdr) {
    int type = sensor_type();
    char live_text[kSettingBufferSize] = {};
    int live_wdr = -1;
    if (sysconf_fget(kLiveImageState, "EXT_WDR", live_text, sizeof live_text) < 0)
        std::fprintf(stderr, "sysconf_fget EXT_WDR failed!\n");
    else
        live_wdr = parse_int32(live_text);
    if (type == kWdrSensorType && requested_wdr != -1 && requested_wdr != live_wdr)
        wait_for_image_daemon();
}

int report_tail(cgi_bean *table, int requested_wdr) {
    passing_key_value(table, key_value, 0);
    print_dao(1, table);
    settle_wait(requested_wdr);
    return 0;
}

int reset_mode(cgi_bean *table) {
    call_imgset("RESET=1");
    audit_reset();
    giSensorCgi = 1;
    if (get_conf(table, def_conf) == 0) {
        write_line("read defconf error\r");
        return -1;
    }
    // The factory settings are reported with the deflicker the camera actually runs on.
    if (giSensorCgi == 1) {
        if (char *deflicker = get_conf_value("2A_DEFLICKER", sys_conf)) {
            for (cgi_bean *row = table; row->name != nullptr; ++row) {
                if (std::strcmp(row->conf_key, "2A_DEFLICKER") == 0) {
                    row->value = deflicker;
                    row->report_value = deflicker;
                }
            }
        }
    }
    return report_tail(table, -1);
}

int reload_mode() {
    call_imgset("RELOAD=1");
    audit_reload();
    giSensorCgi = 1;
    std::printf("{\"reload\":\"1\"}");
    if (sensor_type() == kWdrSensorType)
        wait_for_image_daemon();
    return 0;
}

// The WDR level a received ext_wdr word asks for is its file value: "high" is stored as 3.
int requested_wdr_level(const char *received) {
    if (received == nullptr)
        return -1;
    for (const key_value_entry *entry = key_value; entry->name != nullptr; ++entry) {
        if (std::strcmp(entry->name, "ext_wdr") != 0)
            continue;
        for (std::size_t slot = 0; slot < kTranslationWords && entry->web_words[slot]; ++slot) {
            if (std::strcmp(entry->web_words[slot], received) == 0)
                return parse_int32(entry->conf_words[slot]);
        }
    }
    return -1;
}

int update_mode(cgi_bean *table) {
    for (const setting_check *check = update_checks; check->name != nullptr; ++check)
        add_cgi_bean_check(table, check->name, 0, check->kind,
                           check->kind == kCheckWords ? accepted_words(*check) : check->data);
    if (check_Vars(table) == 0) {
        write_line("var Error\r");
        return -1;
    }
    passing_key_value(table, key_value, 1);
    int requested_wdr = requested_wdr_level(serach_cgi_input_value(table, "ext_wdr"));
    if (is_set(serach_cgi_input_value(table, "preview"))) {
        char *command = marge_imgset_string(table, "", 1);
        if (command == nullptr) {
            write_line("momory allocate error\r");
            return -1;
        }
        call_imgset(command);
    } else {
        // The audit names what each setting held before; nothing else in the save needs it.
        cgi_bean stored[kParameterTableRows];
        std::copy(table, table + kParameterTableRows, stored);
        bool stored_known = get_conf(stored, sys_conf) != 0;
        if (stored_known)
            passing_key_value(stored, key_value, 0);
        if (write_conf(table, sys_conf) == 0) {
            write_line("wirte conf error\r");
            return -1;
        }
        // Logged before the image daemon is told, which may end the process: the file has
        // changed by now either way.
        audit_save(table, stored_known ? stored : nullptr);
        usleep(kBeforeSaveMessage);
        call_imgset("2A_WB_SAVE=1");
        sleep(kBeforeReloadMessage);
        call_imgset("RELOAD=1");
    }
    if (get_conf(table, sys_conf) == 0) {
        write_line("read conf error\r");
        return -1;
    }
    return report_tail(table, requested_wdr);
}

} // namespace

int run_cgi_request() {
    print_header_block();

    cgi_bean table[kParameterTableRows] = {};
    init_cgi_bean(table, kRegisteredSettings, key);

    int count = 0;
    cgi_var *vars = getCGIvars(&count);
    if (vars == nullptr)
        return -1;
    if (vars[0].name == nullptr) {
        if (get_conf(table, sys_conf) == 0) {
            write_line("read conf error\r");
            return -1;
        }
        return report_tail(table, -1);
    }
    // Every request with parameters asks for a change, whether or not the camera is busy: one
    // that another site sent is refused before anything else is looked at.
    request_origin from = read_request_origin();
    if (is_cross_site(from)) {
        write_line("cross-site request refused\r");
        audit_refusal(from);
        return -1;
    }
    if (access(kBusyMarker, F_OK) == 0) {
        write_line("{\"busy\":\"yes\"}\r");
        return 0;
    }
    get_input_bean(vars, table);
    if (is_set(serach_cgi_input_value(table, "reset")))
        return reset_mode(table);
    if (is_set(serach_cgi_input_value(table, "reload")))
        return reload_mode();
    return update_mode(table);
}

// --- line-oriented settings access ---

namespace {

bool is_comment(std::string_view line) {
    return !line.empty() && line[0] == '#';
}

// A line matches when it is no comment, begins with the name and holds an equals sign.
bool matches(std::string_view line, std::string_view name) {
    return !is_comment(line) && line.starts_with(name) && line.find('=') != std::string_view::npos;
}

std::string_view value_of_line(std::string_view line) {
    std::string_view rest = slice(line, line.find('=') + 1);
    std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos)
        return {};
    rest.remove_prefix(start);
    if (rest[0] == '"') {
        rest.remove_prefix(1);
        rest = slice(rest, 0, rest.find('"'));
    }
    // The value ends at its first byte outside the printable range: line end, tab, high bytes.
    std::size_t end = 0;
    while (end < rest.size() && rest[end] >= 0x20 && rest[end] <= 0x7E)
        ++end;
    return slice(rest, 0, end);
}

// Walks the text in the pieces a line reader with a buffer of kLineSize bytes takes: up to and
// including a line feed, at most kLineSize - 1 bytes, so a longer line is several pieces, each
// handled as a line of its own. visit returns false to stop.
template <typename Visit> void for_each_piece(std::string_view text, Visit &&visit) {
    while (!text.empty()) {
        std::string_view room = slice(text, 0, kLineSize - 1);
        std::size_t feed = room.find('\n');
        std::string_view piece = feed == std::string_view::npos ? room : slice(room, 0, feed + 1);
        if (!visit(piece))
            return;
        text.remove_prefix(piece.size());
    }
}

// A piece as a line buffer's C string shows it: up to its first NUL byte.
std::string_view as_line(std::string_view piece) {
    return slice(piece, 0, piece.find('\0'));
}

// The piece that replaces a matching line: the text before its first equals sign, "=", the new
// value and a line feed.
std::size_t replaced_line(std::string_view line, std::string_view value, char *out) {
    std::string_view before = slice(line, 0, line.find('='));
    if (out != nullptr) {
        std::memcpy(out, before.data(), before.size());
        out[before.size()] = '=';
        if (!value.empty())
            std::memcpy(out + before.size() + 1, value.data(), value.size());
        out[before.size() + 1 + value.size()] = '\n';
    }
    return before.size() + value.size() + 2;
}

// Reads the file whole; false after the failure line.
bool read_lines_of(const char *path, settings_text *text) {
    if (read_settings_file(path, text) == settings_status::ok)
        return true;
    // A file read in part is as unreadable as a missing one: a setting it may hold is not missing.
    std::fprintf(stderr, "can not open sysconf file %s.\n", path);
    return false;
}

} // namespace

int sysconf_fget(const char *path, const char *name, char *dest, std::size_t dest_size) {
    if (name == nullptr || path == nullptr || dest == nullptr) {
        std::fprintf(stderr, "invalid args.\n");
        return -1;
    }
    settings_text text;
    if (!read_lines_of(path, &text))
        return -1;
    for_each_piece({text.data, text.size}, [&](std::string_view piece) {
        std::string_view line = as_line(piece);
        if (!matches(line, name))
            return true;
        if (dest_size > 0) {
            std::string_view value = value_of_line(line);
            std::size_t length = value.size() < dest_size - 1 ? value.size() : dest_size - 1;
            // An empty value may be a view without storage, which memcpy must not be given.
            if (length > 0)
                std::memcpy(dest, value.data(), length);
            dest[length] = '\0';
        }
        return false;
    });
    std::free(text.data);
    return 0;
}

int sysconf_fset(const char *path, const char *name, const char *value) {
    if (name == nullptr || path == nullptr || value == nullptr) {
        std::fprintf(stderr, "invalid args.\n");
        return -1;
    }
    settings_save save;
    settings_text text;
    if (save.begin(path, &text) != settings_status::ok) {
        std::fprintf(stderr, "can not open sysconf file %s.\n", path);
        return -1;
    }
    std::string_view new_value(value);
    // Two walks: the first measures the new text, the second writes it. Pieces that do not match
    // are kept whole, NUL bytes and all.
    auto rewrite = [&](char *out) {
        std::size_t size = 0;
        for_each_piece({text.data, text.size}, [&](std::string_view piece) {
            std::string_view line = as_line(piece);
            if (matches(line, name)) {
                // Every matching line takes the new value; what followed the old one is dropped.
                size += replaced_line(line, new_value, out != nullptr ? out + size : nullptr);
            } else {
                if (out != nullptr)
                    std::memcpy(out + size, piece.data(), piece.size());
                size += piece.size();
            }
            return true;
        });
        return size;
    };
    std::size_t size = rewrite(nullptr);
    // One byte more, so that an empty text still has a block.
    auto *out = static_cast<char *>(std::malloc(size + 1));
    if (out == nullptr) {
        std::free(text.data);
        std::fprintf(stderr, "can not create a temp file for write.\n");
        return -1;
    }
    rewrite(out);
    std::free(text.data);
    settings_status status = save.commit(out, size);
    std::free(out);
    switch (status) {
    case settings_status::ok:
        return 0;
    case settings_status::cannot_write:
        std::fprintf(stderr, "can not create a temp file for write.\n");
        return -1;
    case settings_status::rename_failed:
        std::fprintf(stderr, "moving file error.\n");
        return -1;
    default:
        std::fprintf(stderr, "can not write the temp file.\n");
        return -1;
    }
}

int GetSnrType(int *type) {
    char text[kSettingBufferSize] = {};
    if (sysconf_fget(sys_conf, "SNR_TYPE", text, sizeof text) == -1) {
        std::fprintf(stderr, "sysconf_fget SNR_TYPE failed!\n");
        return -1;
    }
    *type = parse_int32(text);
    return 0;
}

// --- light-sensor switch ---

namespace {

constexpr std::int32_t kLuminanceWord = 8;

// The queue's reader takes 16 data bytes: the word, then 12 zero bytes. The type field in front
// is a long, so the record is 20 bytes on the camera and 24 on a 64-bit host.
struct luminance_message {
    long type;
    std::int32_t word;
    unsigned char rest[12];
};
static_assert(sizeof(luminance_message) - offsetof(luminance_message, word) == 16);
static_assert(offsetof(luminance_message, word) == sizeof(long));

} // namespace

int set_luminance() {
    int queue = Msg_Init(kLuminanceQueueKey);
    luminance_message message{};
    message.type = kLuminanceMessageType;
    message.word = kLuminanceWord;
    Msg_Send(queue, &message, sizeof message);
    return 0;
}

int config_light_sensor(const char *mode) {
    const char *enable = nullptr;
    if (std::strcmp(mode, "auto") == 0)
        enable = "1";
    else if (std::strcmp(mode, "ae") == 0)
        enable = "0";
    if (enable == nullptr)
        return 0;
    // The message goes out even when the file could not be updated.
    sysconf_fset(kTriggerSettings, "lumin.enable", enable);
    set_luminance();
    return 0;
}
