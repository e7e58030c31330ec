// Fuzz target of the settings file access: the line-oriented reader and writer sysconf_fget and
// sysconf_fset, and the whole-file reader and crash-safe save get_conf and write_conf, on any
// file contents (long lines, NUL bytes, CR, no final line feed), any name and any value.
//
// Input: name, NUL, new value, NUL, file contents (every byte, NULs included). The file lies in
// a folder of this process alone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <unistd.h>

#include "cgi_api.h"
#include "settings_lines.h"
#include "settings_table.h"
#include "support.h"

namespace {

std::string folder;
std::string path;

void write_file(const std::string &contents) {
    std::FILE *out = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(out != nullptr);
    FUZZ_CHECK(std::fwrite(contents.data(), 1, contents.size(), out) == contents.size());
    FUZZ_CHECK(std::fclose(out) == 0);
}

std::string read_file() {
    std::FILE *in = std::fopen(path.c_str(), "rb");
    FUZZ_CHECK(in != nullptr);
    std::string contents;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0)
        contents.append(buffer, got);
    std::fclose(in);
    return contents;
}

// Nothing but the settings file is left in the folder: no temporary copy survives a call.
bool folder_holds_only_the_file() {
    DIR *dir = opendir(folder.c_str());
    FUZZ_CHECK(dir != nullptr);
    int others = 0;
    bool file = false;
    while (dirent *entry = readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        if (name == "conf")
            file = true;
        else
            ++others;
    }
    closedir(dir);
    return file && others == 0;
}

bool all_of(std::string_view text, const char *allowed) {
    return text.find_first_not_of(allowed) == std::string_view::npos;
}

constexpr const char kWordLetters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.";

// The longest plain value whose save is checked by reading it back.
constexpr std::size_t kPlainValueSize = 40;
static_assert(kPlainValueSize < kSettingBufferSize, "a plain value reads back whole");

// Every line is read whole in one piece, and still is once a plain value replaces its own: then a
// line and a piece of the line reader are the same. A piece holds the line buffer's size less
// one, its line feed included.
bool short_lines(std::string_view contents) {
    std::size_t line_start = 0;
    for (std::size_t at = 0; at <= contents.size(); ++at) {
        if (at == contents.size() || contents[at] == '\n') {
            if (at - line_start > kLineSize - 2 - kPlainValueSize)
                return false;
            line_start = at + 1;
        }
    }
    return true;
}

// Reads name with sysconf_fget into a heap buffer of exactly `size` bytes; false when not found.
bool read_setting(const std::string &name, std::size_t size, std::string *value) {
    auto *dest = static_cast<char *>(std::malloc(size));
    FUZZ_CHECK(dest != nullptr);
    std::memset(dest, 0x01, size); // not a byte the reader ever writes into a value
    FUZZ_CHECK(sysconf_fget(path.c_str(), name.c_str(), dest, size) == 0);
    bool found = dest[0] != 0x01;
    if (found) {
        std::size_t length = strnlen(dest, size);
        FUZZ_CHECK(length < size);
        *value = std::string(dest, length);
        // A value keeps printable characters only: its first other byte ended it.
        for (char c : *value)
            FUZZ_CHECK(c >= 0x20 && c <= 0x7E);
    }
    std::free(dest);
    return found;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_stdout();
    // Every save syncs; a memory-backed folder keeps that cheap.
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/fuzz-settings-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    folder = pattern;
    path = folder + "/conf";
    std::atexit([] {
        unlink(path.c_str());
        rmdir(folder.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    auto parts = fuzz::split(fuzz::as_text(data, size), 3);
    const std::string &name = parts[0];
    const std::string &value = parts[1];
    const std::string &contents = parts[2];

    // --- the line-oriented reader and writer ---
    write_file(contents);
    std::string before;
    bool found = read_setting(name, kSettingBufferSize, &before);
    std::string cut;
    FUZZ_CHECK(read_setting(name, 1 + name.size() % 8, &cut) == found);
    FUZZ_CHECK(before.compare(0, cut.size(), cut) == 0);

    FUZZ_CHECK(sysconf_fset(path.c_str(), name.c_str(), value.c_str()) == 0);
    FUZZ_CHECK(folder_holds_only_the_file());
    // With plain names and values and lines that fit the line buffer: a setting that was there
    // reads back as the new value; one that was not leaves the file byte for byte as it was.
    if (!name.empty() && all_of(name, kWordLetters) && value.size() <= kPlainValueSize &&
        all_of(value, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-") &&
        short_lines(contents)) {
        std::string after;
        if (found) {
            FUZZ_CHECK(read_setting(name, kSettingBufferSize, &after));
            FUZZ_CHECK(after == value);
        } else {
            FUZZ_CHECK(read_file() == contents);
        }
    }

    // --- the whole-file reader and save, with the name as a settings key ---
    write_file(contents);
    parameter_row table[3] = {};
    table[0].name = "setting";
    table[0].input_name = "setting";
    table[0].label = "setting";
    table[0].conf_key = name.c_str();
    FUZZ_CHECK(get_conf(table, path.c_str()) == 1);
    if (table[0].value != nullptr) {
        FUZZ_CHECK(std::strlen(table[0].value) < kValueStringSize);
        FUZZ_CHECK(table[0].value != table[0].report_value);
    }
    // The reader's value strings are one block of the caller's, which the first one begins.
    std::free(const_cast<char *>(table[0].value));
    table[0].value = value.c_str();
    table[0].unchanged = 0;
    FUZZ_CHECK(write_conf(table, path.c_str()) == 1);
    FUZZ_CHECK(folder_holds_only_the_file());
    // The save writes what the in-memory rewriter makes of the text up to its first NUL, with
    // every byte from that NUL on as it was, or leaves the file alone.
    std::size_t nul = contents.find('\0');
    std::string text = contents.substr(0, nul);
    std::string behind = nul == std::string::npos ? std::string() : contents.substr(nul);
    char *block = fuzz::heap_text(text);
    if (char *replaced = get_replace_conf(block, name.c_str(), value.c_str())) {
        FUZZ_CHECK(read_file() == replaced + behind);
        std::free(replaced);
    } else {
        FUZZ_CHECK(read_file() == contents);
        std::free(block);
    }
    return 0;
}
