// The expat parser over its pool (see expat_parser.h).
#include "expat_parser.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <sys/random.h>

namespace {

// The parser's memory: its blocks are cut one after another from a pool that each new parser
// starts again, and freeing one costs nothing; past the pool they come from malloc. A parse's
// allocations cost about a tenth of its instructions through malloc and free. Each block is
// preceded by its size, for realloc.
constexpr std::size_t kParserPoolBytes = 262144;
constexpr std::size_t kBlockAlignment = alignof(std::max_align_t);
alignas(std::max_align_t) unsigned char parser_pool[kParserPoolBytes];
std::size_t parser_pool_used = 0;
// Whether a block of this parser came from malloc: only then has freeing the parser work to do.
bool parser_pool_spilled = false;

bool in_pool(const void *block) {
    auto *byte = static_cast<const unsigned char *>(block);
    return byte >= parser_pool && byte < parser_pool + kParserPoolBytes;
}

void *pool_malloc(std::size_t size) {
    std::size_t whole = (size + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment;
    if (size > kParserPoolBytes || whole + kBlockAlignment > kParserPoolBytes - parser_pool_used) {
        parser_pool_spilled = true;
        return std::malloc(size);
    }
    unsigned char *block = parser_pool + parser_pool_used + kBlockAlignment;
    std::memcpy(block - sizeof size, &size, sizeof size);
    parser_pool_used += whole + kBlockAlignment;
    return block;
}

void pool_free(void *block) {
    if (!in_pool(block))
        std::free(block);
}

void *pool_realloc(void *block, std::size_t size) {
    if (block == nullptr)
        return pool_malloc(size);
    if (!in_pool(block))
        return std::realloc(block, size);
    std::size_t had;
    std::memcpy(&had, static_cast<unsigned char *>(block) - sizeof had, sizeof had);
    void *moved = pool_malloc(size);
    if (moved != nullptr)
        std::memcpy(moved, block, had < size ? had : size);
    return moved;
}

const XML_Memory_Handling_Suite kParserMemory = {pool_malloc, pool_realloc, pool_free};

// Under AddressSanitizer the blocks come from malloc, so that it watches the bounds of each.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif
#else
constexpr bool kPooled = true;
#endif

// The salt of the parser's hash tables, drawn with getrandom as onvif.cgi's keys are: expat's own
// draw calls arc4random_buf, one more C library function for the dynamic loader to look up at the
// first parse (600 to 2,000 instructions). 0 where no salt could be had without waiting: expat then
// draws its own.
unsigned long hash_salt() {
    unsigned long salt = 0;
    if (getrandom(&salt, sizeof salt, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof salt))
        return 0;
    return salt;
}

} // namespace

expat_parser::expat_parser(const XML_Char *separator) {
    parser_pool_used = 0;
    parser_pool_spilled = false;
    parser_ = XML_ParserCreate_MM("UTF-8", kPooled ? &kParserMemory : nullptr, separator);
    unsigned long salt = hash_salt();
    if (parser_ != nullptr && salt != 0)
        XML_SetHashSalt(parser_, salt);
}

expat_parser::~expat_parser() {
    // A parser held wholly in the pool is dropped with it: freeing walks each of its tables to
    // free blocks that cost nothing to free, a twentieth of a parse.
    if (parser_ != nullptr && (!kPooled || parser_pool_spilled))
        XML_ParserFree(parser_);
}
