// Fuzz target of the settings file reader's read loop: read_settings_descriptor driven through a
// read step that gives short reads, interrupted reads, a read error or an early end, over a file
// that may have shrunk or grown since its size was taken. A read either gives the whole file as
// its size said, byte for byte, or fails.
//
// Input: one byte that chooses the file's size as taken (its real size, or up to 2 bytes more or
// fewer), one byte n, n bytes of steps, then the file's contents. A step byte of 0xFF is a read
// error, 0xFE an interrupted read, 0 an end of file; any other byte gives at most that many bytes.
// Once the steps are used up, every read gives what is asked.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "settings_file.h"
#include "support.h"

namespace {

constexpr unsigned char kReadError = 0xFF;
constexpr unsigned char kInterrupted = 0xFE;
constexpr unsigned char kEndOfFile = 0;
constexpr int kSizeChoices = 5; // the real size and up to 2 bytes more or fewer

struct fake_file {
    std::string_view steps;
    std::string_view contents;
    std::size_t delivered = 0;
    bool error_given = false;
    bool early_end_given = false;
} file;

ssize_t fake_read(int, void *buffer, std::size_t size) {
    std::size_t left = file.contents.size() - file.delivered;
    std::size_t most = size < left ? size : left;
    if (!file.steps.empty()) {
        auto step = static_cast<unsigned char>(file.steps.front());
        file.steps.remove_prefix(1);
        if (step == kReadError) {
            file.error_given = true;
            errno = EIO;
            return -1;
        }
        if (step == kInterrupted) {
            errno = EINTR;
            return -1;
        }
        if (step == kEndOfFile) {
            file.early_end_given = file.early_end_given || left > 0;
            return 0;
        }
        most = most < step ? most : step;
    }
    std::memcpy(buffer, file.contents.data() + file.delivered, most);
    file.delivered += most;
    return static_cast<ssize_t>(most);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    if (input.size() < 2)
        return 0;
    int delta = static_cast<unsigned char>(input[0]) % kSizeChoices - kSizeChoices / 2;
    std::size_t step_count = static_cast<unsigned char>(input[1]);
    input.remove_prefix(2);
    std::size_t taken = step_count < input.size() ? step_count : input.size();
    file = fake_file{input.substr(0, taken), input.substr(taken)};
    std::size_t actual = file.contents.size();
    std::size_t announced =
        delta < 0 && actual < static_cast<std::size_t>(-delta) ? 0 : actual + delta;
    bool clean_steps = file.steps.find(static_cast<char>(kReadError)) == std::string_view::npos &&
                       file.steps.find(static_cast<char>(kEndOfFile)) == std::string_view::npos;

    file_text text;
    settings_status status = read_settings_descriptor(-1, announced, &text, fake_read);
    FUZZ_CHECK(status == settings_status::ok || status == settings_status::read_failed);
    if (status == settings_status::ok) {
        // Never a byte that the file did not give, never fewer than its size said.
        FUZZ_CHECK(!file.error_given);
        FUZZ_CHECK(text.size == announced && announced <= actual);
        FUZZ_CHECK(file.delivered == announced);
        FUZZ_CHECK(std::memcmp(text.data, file.contents.data(), announced) == 0);
        FUZZ_CHECK(text.data[text.size] == '\0');
        std::free(text.data);
    } else {
        FUZZ_CHECK(file.error_given || file.early_end_given || announced > actual ||
                   file.delivered > announced);
    }
    // Short and interrupted reads alone never fail a file whose size still holds.
    if (delta == 0 && clean_steps)
        FUZZ_CHECK(status == settings_status::ok);
    return 0;
}
