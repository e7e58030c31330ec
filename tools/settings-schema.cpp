// Prints the 25 registered settings as one JSON document, read from the program's own settings
// table: each setting's web name, its settings-file key and what the update mode accepts for it
// (an integer range, or words with the file value each is stored as). The settings page and its
// tests take names, words and ranges from this output only, so they never hold a copy of their
// own. It also prints what a caller must know of the request modes to wait honestly and to warn
// before a reset: the driver's fixed waits and the two settings the driver treats apart, all
// taken from the program's own constants; and the program's side of the protocol that the page
// speaks: the names and value of the control parameters, the keys of the answers that are not a
// report, the refusal lines as printf formats without their line end, and the lines of an image
// daemon that was not reached. The version of the
// program goes first, so that a file the page wrote from one version is told from another's.
#include <cstdio>
#include <string_view>

#include "checks.h"
#include "json_print.h"
#include "report.h"
#include "sensor.h"
#include "settings_table.h"
#include "trigger.h"

namespace {

// A line's format as the page matches it: without the "\r\n" or "\n" that ends each line.
void print_line_format(const char *name, std::string_view format, const char *separator) {
    constexpr std::string_view kLineEnd = "\r\n";
    if (format.ends_with(kLineEnd))
        format.remove_suffix(kLineEnd.size());
    else if (format.ends_with('\n'))
        format.remove_suffix(1);
    std::printf("%s\"%s\":", separator, name);
    print_json_text(format);
}

void print_words(const setting &row) {
    std::fputs(",\"kind\":\"words\",\"words\":[", stdout);
    const char *separator = "";
    for (const setting_word &word : row.words) {
        std::fputs(separator, stdout);
        print_json_text(word.web);
        separator = ",";
    }
    // A word without a file side is stored as it is sent.
    std::fputs("],\"file_values\":[", stdout);
    separator = "";
    for (const setting_word &word : row.words) {
        std::fputs(separator, stdout);
        print_json_text(word.file != nullptr ? word.file : word.web);
        separator = ",";
    }
    std::putchar(']');
}

void print_check(const setting &row) {
    switch (row.check) {
    case kCheckRange: {
        accepted_range accepted = range_of(row.range[0], row.range[1]);
        std::printf(",\"kind\":\"range\",\"min\":%d,\"max\":%d", accepted.low, accepted.high);
        break;
    }
    case kCheckWords:
        print_words(row);
        break;
    default:
        std::fputs(",\"kind\":\"other\"", stdout);
        break;
    }
}

constexpr int kMillisecondsPerSecond = 1000;
constexpr int kMicrosecondsPerMillisecond = 1000;
// A save answers after both of its messages have gone out.
constexpr int kSaveMilliseconds =
    static_cast<int>(kBeforeSaveMessage) / kMicrosecondsPerMillisecond +
    static_cast<int>(kBeforeReloadMessage) * kMillisecondsPerSecond;
constexpr int kSettleMilliseconds = static_cast<int>(kSettleSeconds) * kMillisecondsPerSecond;
constexpr int kReloadSettleMilliseconds =
    static_cast<int>(kReloadSettleSeconds) * kMillisecondsPerSecond;

} // namespace

void print_protocol() {
    std::fputs("\"protocol\":{\"modes\":{\"reset\":", stdout);
    print_json_text(kResetParameter);
    std::fputs(",\"reload\":", stdout);
    print_json_text(kReloadParameter);
    std::fputs(",\"preview\":", stdout);
    print_json_text(kPreviewParameter);
    std::fputs("},\"set\":", stdout);
    print_json_text(kModeSet);
    std::fputs(",\"answers\":{\"busy\":", stdout);
    print_json_text(kBusyAnswerKey);
    std::fputs(",\"reload\":", stdout);
    print_json_text(kReloadAnswerKey);
    std::fputs("},\"refusals\":{", stdout);
    print_line_format("words", kRefusedWordLine, "");
    print_line_format("number", kRefusedNumberLine, ",");
    print_line_format("range", kRefusedRangeLine, ",");
    print_line_format("value", kRefusedValueLine, ",");
    print_line_format("bounds", kRefusedBoundsLine, ",");
    // The lines of a daemon not reached: its first %s is one of the causes. After a save they
    // follow the stored file.
    std::fputs("},\"unreached\":{", stdout);
    print_line_format("line", kTriggerFailureLine, "");
    std::fputs(",\"causes\":[", stdout);
    print_json_text(kTriggerSocketFailure);
    std::putchar(',');
    print_json_text(kTriggerConnectFailure);
    std::putchar(',');
    print_json_text(kTriggerSendFailure);
    std::fputs("]}}", stdout);
}

int main() {
    std::fputs("{\"version\":", stdout);
    print_json_text(SENSOR_VERSION);
    std::fputs(",\n\"settings\":[\n", stdout);
    const char *separator = "";
    for (const setting &row : kSettings) {
        std::fputs(separator, stdout);
        std::fputs("{\"name\":", stdout);
        print_json_text(row.web_name);
        std::fputs(",\"key\":", stdout);
        print_json_text(row.conf_key);
        print_check(row);
        std::putchar('}');
        separator = ",\n";
    }
    std::fputs("\n],\n\"timing\":{", stdout);
    std::printf("\"save_ms\":%d,\"settle_ms\":%d,\"reload_settle_ms\":%d,\"settles\":",
                kSaveMilliseconds, kSettleMilliseconds, kReloadSettleMilliseconds);
    print_json_text(kSettleSetting.web_name);
    std::fputs("},\n\"reset\":{\"keeps\":", stdout);
    print_json_text(kResetKeepsSetting.web_name);
    std::fputs("},\n", stdout);
    print_protocol();
    std::fputs("}\n", stdout);
    return std::ferror(stdout) ? 1 : 0;
}
