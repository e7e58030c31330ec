// Helpers of the fuzz targets; see support.h.
#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz {

std::string_view as_text(const std::uint8_t *data, std::size_t size) {
    return {reinterpret_cast<const char *>(data), size};
}

std::vector<std::string> split(std::string_view input, std::size_t parts) {
    std::vector<std::string> result;
    while (result.size() + 1 < parts) {
        std::size_t nul = input.find('\0');
        if (nul == std::string_view::npos)
            break;
        result.emplace_back(input.substr(0, nul));
        input.remove_prefix(nul + 1);
    }
    result.emplace_back(input);
    result.resize(parts);
    return result;
}

std::vector<std::string> split_all(std::string_view input) {
    std::vector<std::string> result;
    for (;;) {
        std::size_t nul = input.find('\0');
        result.emplace_back(input.substr(0, nul));
        if (nul == std::string_view::npos)
            return result;
        input.remove_prefix(nul + 1);
    }
}

char *heap_text(const std::string &text) {
    auto *block = static_cast<char *>(std::malloc(text.size() + 1));
    FUZZ_CHECK(block != nullptr);
    std::memcpy(block, text.c_str(), text.size() + 1);
    return block;
}

void quiet_stdout() {
    static bool done = false;
    if (!done) {
        done = std::freopen("/dev/null", "w", stdout) != nullptr;
    }
}

void failed(const char *condition, const char *file, int line) {
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", condition, file, line);
    std::abort();
}

} // namespace fuzz
