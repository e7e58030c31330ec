// Prints the 25 registered settings as one JSON document, read from the program's own tables:
// each setting's web name, its settings-file key and what the update mode accepts for it (an
// integer range, or words with the file value each is stored as). The settings page and its tests
// take names, words and ranges from this output only, so they never hold a copy of their own.
// It also prints what a caller must know of the request modes to wait honestly and to warn before
// a reset: the fixed waits and the two settings the driver treats apart, named by their file keys
// so that a key the table no longer holds fails this tool (exit status 1) instead of the page.
#include <cstdio>
#include <cstring>

#include "sensor.h"

namespace {

void print_text(const char *text) {
    std::putchar('"');
    for (const char *c = text; *c != '\0'; ++c) {
        auto byte = static_cast<unsigned char>(*c);
        if (byte == '"' || byte == '\\')
            std::printf("\\%c", byte);
        else if (byte < 0x20)
            std::printf("\\u%04x", byte);
        else
            std::putchar(byte);
    }
    std::putchar('"');
}

const setting_check *check_of(const char *name) {
    for (const setting_check *check = update_checks; check->name != nullptr; ++check) {
        if (std::strcmp(check->name, name) == 0)
            return check;
    }
    return nullptr;
}

const key_value_entry *translation_of(const char *name) {
    for (const key_value_entry *entry = key_value; entry->name != nullptr; ++entry) {
        if (std::strcmp(entry->name, name) == 0)
            return entry;
    }
    return nullptr;
}

// The file value a word is stored as: its translation, or the word itself when the setting has
// none (deflicker keeps "50" and "60" as they are).
const char *file_value_of(const key_value_entry *translation, const char *word) {
    if (translation == nullptr)
        return word;
    for (std::size_t slot = 0; slot < kTranslationWords && translation->web_words[slot]; ++slot) {
        if (std::strcmp(translation->web_words[slot], word) == 0)
            return translation->conf_words[slot];
    }
    return word;
}

void print_words(const setting_check &check, const char *name) {
    const char *const *words = accepted_words(check);
    const key_value_entry *translation = translation_of(name);
    std::fputs(",\"kind\":\"words\",\"words\":[", stdout);
    for (const char *const *word = words; word != nullptr && *word != nullptr; ++word) {
        if (word != words)
            std::putchar(',');
        print_text(*word);
    }
    std::fputs("],\"file_values\":[", stdout);
    for (const char *const *word = words; word != nullptr && *word != nullptr; ++word) {
        if (word != words)
            std::putchar(',');
        print_text(file_value_of(translation, *word));
    }
    std::putchar(']');
}

void print_check(const setting_check *check, const char *name) {
    if (check == nullptr) {
        std::fputs(",\"kind\":\"none\"", stdout);
        return;
    }
    switch (check->kind) {
    case kCheckRange: {
        // A range pair is lower bound, then upper bound; the check accepts it either way round.
        const int *bounds = static_cast<const int *>(check->data);
        int low = bounds[0] < bounds[1] ? bounds[0] : bounds[1];
        int high = bounds[0] < bounds[1] ? bounds[1] : bounds[0];
        std::printf(",\"kind\":\"range\",\"min\":%d,\"max\":%d", low, high);
        break;
    }
    case kCheckWords:
        print_words(*check, name);
        break;
    case kCheckPattern:
        std::fputs(",\"kind\":\"pattern\",\"pattern\":", stdout);
        print_text(static_cast<const char *>(check->data));
        break;
    default:
        std::fputs(",\"kind\":\"other\"", stdout);
        break;
    }
}

// The driver keeps these to itself; they are repeated here, once, for the page. A save sends its
// first message 0.2 s after the rewrite and the second 1 s later; a type-2 sensor then waits 3 s
// for a requested WDR level, and 3 s after a reload.
constexpr int kSaveMilliseconds = 200 + 1000;
constexpr int kSettleMilliseconds = 3000;
constexpr int kReloadSettleMilliseconds = 3000;
// The setting whose requested level the settle wait compares with the live image state.
constexpr const char kSettleKey[] = "EXT_WDR";
// The setting the reset answer reports as stored rather than as in the factory file.
constexpr const char kResetKeepsKey[] = "2A_DEFLICKER";

const char *web_name_of(const char *conf_key) {
    for (const key_pair *pair = key; pair->web_name != nullptr; ++pair) {
        if (std::strcmp(pair->conf_key, conf_key) == 0)
            return pair->web_name;
    }
    return nullptr;
}

} // namespace

int main() {
    const char *settles = web_name_of(kSettleKey);
    const char *reset_keeps = web_name_of(kResetKeepsKey);
    if (settles == nullptr || reset_keeps == nullptr) {
        std::fprintf(stderr, "settings-schema: %s or %s is no registered setting\n", kSettleKey,
                     kResetKeepsKey);
        return 1;
    }
    std::fputs("{\"settings\":[\n", stdout);
    for (const key_pair *pair = key; pair->web_name != nullptr; ++pair) {
        if (pair != key)
            std::fputs(",\n", stdout);
        std::fputs("{\"name\":", stdout);
        print_text(pair->web_name);
        std::fputs(",\"key\":", stdout);
        print_text(pair->conf_key);
        print_check(check_of(pair->web_name), pair->web_name);
        std::putchar('}');
    }
    std::fputs("\n],\n\"timing\":{", stdout);
    std::printf("\"save_ms\":%d,\"settle_ms\":%d,\"reload_settle_ms\":%d,\"settles\":",
                kSaveMilliseconds, kSettleMilliseconds, kReloadSettleMilliseconds);
    print_text(settles);
    std::fputs("},\n\"reset\":{\"keeps\":", stdout);
    print_text(reset_keeps);
    std::fputs("}}\n", stdout);
    return std::ferror(stdout) ? 1 : 0;
}
