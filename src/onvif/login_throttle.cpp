// The refusal delay and the failure budget of each address (see login_throttle.h).
#include "login_throttle.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <unistd.h>

#include "cgi_input.h"
#include "program_folder.h"

namespace {

// due_ms: when the address's debt is paid; a free slot is all zeros.
struct failure_record {
    std::uint8_t address[16];
    std::int64_t due_ms;
    std::uint32_t used;
    std::uint32_t check;
};
static_assert(sizeof(failure_record) == 32);

struct table_header {
    char magic[8];
    std::uint32_t slots;
    std::uint32_t record_bytes;
};

constexpr char kMagic[8] = {'o', 'n', 'v', 'f', 'a', 'i', 'l', '1'};
constexpr off_t kTableBytes =
    static_cast<off_t>(sizeof(table_header) + kFailureSlots * sizeof(failure_record));
// The debt an address may carry before it waits its turn.
constexpr std::int64_t kFreeDebtMs = kFreeFailures * kFailureSpacingMs;

std::int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void sleep_until_ms(std::int64_t when_ms) {
    timespec until{static_cast<time_t>(when_ms / 1000),
                   static_cast<long>(when_ms % 1000) * 1000000};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

std::uint32_t check_of(const failure_record &record) {
    std::uint64_t mixed = static_cast<std::uint64_t>(record.due_ms) ^ 0x9e3779b97f4a7c15ULL;
    for (std::uint8_t byte : record.address)
        mixed = (mixed ^ byte) * 0x100000001b3ULL;
    return static_cast<std::uint32_t>(mixed ^ (mixed >> 32)) | 1U;
}

table_header expected_header() {
    table_header header{};
    std::memcpy(header.magic, kMagic, sizeof kMagic);
    header.slots = kFailureSlots;
    header.record_bytes = sizeof(failure_record);
    return header;
}

// The table, locked while it lives; records trusted only when every check holds.
class failure_table {
  public:
    failure_table()
        : header_(expected_header()),
          fd_(open_program_table(kFailureTableName, &header_, sizeof header_, kTableBytes)) {
        if (!fd_.valid())
            return;
        bool holds = pread(fd_.get(), records_, sizeof records_, sizeof header_) ==
                     static_cast<ssize_t>(sizeof records_);
        for (const failure_record &record : records_)
            holds = holds && (record.used == 0 || record.check == check_of(record));
        if (!holds) {
            std::memset(records_, 0, sizeof records_);
            rebuild_table(fd_.get(), &header_, sizeof header_, kTableBytes);
        }
    }
    bool valid() const { return fd_.valid(); }
    // The address's record, or nullptr.
    failure_record *find(const std::uint8_t (&address)[16]) {
        for (failure_record &record : records_) {
            if (record.used != 0 && std::memcmp(record.address, address, sizeof address) == 0)
                return &record;
        }
        return nullptr;
    }
    // The address's record, or the slot it takes: a free one, else the one with least debt.
    failure_record &claim(const std::uint8_t (&address)[16]) {
        if (failure_record *found = find(address))
            return *found;
        failure_record *least = &records_[0];
        for (failure_record &record : records_) {
            if (record.used == 0) {
                least = &record;
                break;
            }
            if (record.due_ms < least->due_ms)
                least = &record;
        }
        std::memset(least, 0, sizeof *least);
        std::memcpy(least->address, address, sizeof address);
        least->used = 1;
        return *least;
    }
    void save(failure_record &record) {
        record.check = check_of(record);
        off_t at = static_cast<off_t>(sizeof header_ + (&record - records_) * sizeof record);
        pwrite(fd_.get(), &record, sizeof record, at);
    }

  private:
    table_header header_;
    descriptor fd_;
    failure_record records_[kFailureSlots]{};
};

// REMOTE_ADDR as 16 bytes: IPv4 as its IPv6 mapped form, IPv6 by its /64; zeros for none.
void read_address(std::uint8_t (&address)[16]) {
    std::memset(address, 0, sizeof address);
    const char *text = cgi_variable("REMOTE_ADDR", nullptr);
    if (text == nullptr)
        return;
    in_addr v4{};
    if (inet_pton(AF_INET, text, &v4) == 1) {
        address[10] = address[11] = 0xff;
        std::memcpy(address + 12, &v4, sizeof v4);
        return;
    }
    if (inet_pton(AF_INET6, text, address) != 1) {
        std::memset(address, 0, sizeof address);
        return;
    }
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(address, kMapped, sizeof kMapped) != 0)
        std::memset(address + 8, 0, 8);
}

} // namespace

login_turn::login_turn() : began_ms_(monotonic_ms()) {
    read_address(address_);
}

bool login_turn::wait(long &retry_seconds) {
    std::int64_t turn_ms = 0;
    {
        failure_table table;
        failure_record *record = table.valid() ? table.find(address_) : nullptr;
        std::int64_t now = monotonic_ms();
        if (record == nullptr || record->due_ms - now <= kFreeDebtMs)
            return true;
        turn_ms = record->due_ms - kFreeDebtMs;
        if (turn_ms - now > kLongestWaitMs) {
            retry_seconds = static_cast<long>((turn_ms - now + 999) / 1000);
            return false;
        }
        // The turn is taken as a refusal in advance, so that logins at once each get their own.
        record->due_ms += kFailureSpacingMs;
        table.save(*record);
        paid_ = true;
    }
    sleep_until_ms(turn_ms);
    return true;
}

void login_turn::refused() {
    if (!paid_) {
        failure_table table;
        if (table.valid()) {
            failure_record &record = table.claim(address_);
            std::int64_t now = monotonic_ms();
            record.due_ms = (record.due_ms > now ? record.due_ms : now) + kFailureSpacingMs;
            table.save(record);
        }
    }
    sleep_until_ms(began_ms_ + kRefusalDelayMs);
}
