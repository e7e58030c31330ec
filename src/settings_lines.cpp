// The line-oriented access to settings files: one setting read or replaced line by line, as the
// camera's other programs read them, and the sensor type. Its diagnostics go to standard error,
// never into the answer.
//
// A line matches a name when it is no comment, begins with the name and holds an equals sign; the
// value follows the first equals sign, after blanks, and ends at the first byte outside the
// printable range (or between quotes). Lines are taken in the pieces a line reader with a
// kLineSize-byte buffer takes, so a longer line is several lines here too. The files are read
// whole and replaced through settings_file like every other save.
#include "settings_lines.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "settings_file.h"
#include "status.h"
#include "text.h"

const char sys_conf[] = "/sysconf/conf.img";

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

// Reads the file whole: ok, or the reader's failure after the failure line.
status read_lines_of(const char *path, file_text *text) {
    status result = read_settings_file(path, text);
    // A file read in part is as unreadable as a missing one: a setting it may hold is not missing.
    if (result != status::ok)
        std::fprintf(stderr, "can not open sysconf file %s.\n", path);
    return result;
}

} // namespace

int sysconf_fget(const char *path, const char *name, char *dest, std::size_t dest_size) {
    if (name == nullptr || path == nullptr || dest == nullptr) {
        std::fprintf(stderr, "invalid args.\n");
        return -1;
    }
    file_text text;
    if (read_lines_of(path, &text) != status::ok)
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
    file_text text;
    if (save.begin(path, &text) != status::ok) {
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
    status saved = save.commit(out, size);
    std::free(out);
    switch (saved) {
    case status::ok:
        return 0;
    case status::cannot_write:
        std::fprintf(stderr, "can not create a temp file for write.\n");
        return -1;
    case status::rename_failed:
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
