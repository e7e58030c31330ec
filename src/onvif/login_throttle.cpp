// The refusal delay and the failure budgets (see login_throttle.h).
#include "login_throttle.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <string_view>

#include <arpa/inet.h>
#include <unistd.h>

#include <nettle/sha2.h>

#include "cgi_input.h"
#include "program_folder.h"

namespace {

enum budget_kind : std::uint32_t { kNone = 0, kAddress = 1, kPrefix = 2, kText = 3, kAll = 4 };

// due_ms: when the budget's debt is paid; a free slot is all zeros.
struct failure_record {
    std::uint8_t key[16];
    std::int64_t due_ms;
    std::uint32_t kind;
    std::uint32_t check;
};
static_assert(sizeof(failure_record) == 32);

struct table_header {
    char magic[8];
    std::uint32_t slots;
    std::uint32_t record_bytes;
};

constexpr char kMagic[8] = {'o', 'n', 'v', 'f', 'a', 'i', 'l', '2'};
constexpr off_t kTableBytes =
    static_cast<off_t>(sizeof(table_header) + kFailureSlots * sizeof(failure_record));

// A budget's rules: the debt it carries before logins wait their turn, and each failure's share.
struct budget_rules {
    std::int64_t free_debt_ms;
    std::int64_t spacing_ms;
};
constexpr budget_rules kAddressRules = {kFreeFailures * kFailureSpacingMs, kFailureSpacingMs};
constexpr budget_rules kPrefixRules = {kPrefixFreeFailures * kPrefixSpacingMs, kPrefixSpacingMs};
constexpr budget_rules kAllRules = {kAllFreeFailures * kAllSpacingMs, kAllSpacingMs};
constexpr budget_key kAllKey = {kAll, {}};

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
    std::uint64_t mixed = static_cast<std::uint64_t>(record.due_ms) ^ 0x9e3779b97f4a7c15ULL ^
                          (std::uint64_t{record.kind} << 40);
    for (std::uint8_t byte : record.key)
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

bool same_key(const failure_record &record, const budget_key &key) {
    return record.kind == key.kind && std::memcmp(record.key, key.bytes, sizeof key.bytes) == 0;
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
        holds = holds && (records_[0].kind == kNone || records_[0].check == check_of(records_[0]));
        for (const failure_record &record : used()) {
            if (!holds)
                break;
            holds = record.check == check_of(record);
        }
        if (!holds) {
            std::memset(records_, 0, sizeof records_);
            rebuild_table(fd_.get(), &header_, sizeof header_, kTableBytes);
        }
    }
    bool valid() const { return fd_.valid(); }
    // The key's record, or nullptr. The budget of all addresses has the first slot.
    failure_record *find(const budget_key &key) {
        if (key.kind == kAll)
            return records_[0].kind == kAll ? &records_[0] : nullptr;
        if (key.kind == kNone)
            return nullptr;
        for (failure_record &record : used()) {
            if (same_key(record, key))
                return &record;
        }
        return nullptr;
    }
    // The records of the address and of its /64, and whether a newcomer would find room, in one
    // walk of the table (this is the cost of every login).
    struct sighting {
        failure_record *address = nullptr;
        failure_record *prefix = nullptr;
        bool room = false;
    };
    sighting look_up(const budget_key &address, const budget_key &prefix, std::int64_t now) {
        sighting seen;
        std::span<failure_record> records = used();
        seen.room = records.size() < kFailureSlots - 1;
        for (failure_record &record : records) {
            if (record.due_ms + kForgetAfterMs <= now)
                seen.room = true;
            if (seen.address == nullptr && same_key(record, address))
                seen.address = &record;
            else if (seen.prefix == nullptr && same_key(record, prefix))
                seen.prefix = &record;
        }
        return seen;
    }
    // A slot a newcomer may take: free, or paid kForgetAfterMs ago (the longest paid first);
    // nullptr when every slot holds a debt live or recent, which no newcomer evicts.
    failure_record *room(std::int64_t now) {
        std::span<failure_record> records = used();
        if (records.size() < kFailureSlots - 1)
            return records.data() + records.size();
        failure_record *best = nullptr;
        for (failure_record &record : records) {
            if (record.due_ms + kForgetAfterMs <= now &&
                (best == nullptr || record.due_ms < best->due_ms))
                best = &record;
        }
        return best;
    }
    // The key's record, or the slot it takes; nullptr when there is none to take.
    failure_record *claim(const budget_key &key, std::int64_t now) {
        if (key.kind == kNone)
            return nullptr;
        if (failure_record *found = find(key))
            return found;
        failure_record *slot = key.kind == kAll ? &records_[0] : room(now);
        if (slot == nullptr)
            return nullptr;
        std::memset(slot, 0, sizeof *slot);
        std::memcpy(slot->key, key.bytes, sizeof key.bytes);
        slot->kind = key.kind;
        return slot;
    }
    // One failure's share charged to the key's budget, where it has or can take a record.
    void charge(const budget_key &key, const budget_rules &rules, std::int64_t now) {
        failure_record *record = claim(key, now);
        if (record == nullptr)
            return;
        record->due_ms = (record->due_ms > now ? record->due_ms : now) + rules.spacing_ms;
        save(*record);
    }

  private:
    // The records of addresses and /64s: they follow the first slot packed, a newcomer taking
    // the first free slot, so that the first free slot ends them and a walk stops there.
    std::span<failure_record> used() {
        std::size_t end = 1;
        while (end < kFailureSlots && records_[end].kind != kNone)
            ++end;
        return std::span(records_).subspan(1, end - 1);
    }
    void save(failure_record &record) {
        record.check = check_of(record);
        off_t at = static_cast<off_t>(sizeof header_ + (&record - records_) * sizeof record);
        pwrite(fd_.get(), &record, sizeof record, at);
    }

    table_header header_;
    descriptor fd_;
    // Filled by the read, or zeroed where it fails: not cleared first, which costs a page a
    // login.
    failure_record records_[kFailureSlots];
};

// REMOTE_ADDR's budgets: an IPv4 address as its IPv6 mapped form; an IPv6 one whole, with its
// /64; any other text (a zone, no address at all) by a hash of that text, its /64 where the part
// before the zone parses.
void read_keys(budget_key &address, budget_key &prefix) {
    const char *variable = cgi_variable("REMOTE_ADDR", nullptr);
    std::string_view text = variable != nullptr ? variable : "";
    in_addr v4{};
    if (inet_pton(AF_INET, variable != nullptr ? variable : "", &v4) == 1) {
        address.kind = kAddress;
        address.bytes[10] = address.bytes[11] = 0xff;
        std::memcpy(address.bytes + 12, &v4, sizeof v4);
        return;
    }
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::uint8_t v6[16];
    if (inet_pton(AF_INET6, variable != nullptr ? variable : "", v6) == 1) {
        address.kind = kAddress;
        std::memcpy(address.bytes, v6, sizeof v6);
    } else {
        // Its own record: no other text shares it, as zeros for every such address once did.
        address.kind = kText;
        if (text.empty())
            return; // no address at all: the one text without bytes, its key all zeros
        sha256_ctx context;
        sha256_init(&context);
        sha256_update(&context, text.size(), reinterpret_cast<const std::uint8_t *>(text.data()));
        sha256_digest(&context, sizeof address.bytes, address.bytes);
        constexpr std::size_t kLongestAddressText = 64;
        std::size_t zone = text.find('%');
        char bare[kLongestAddressText];
        if (zone == std::string_view::npos || zone >= sizeof bare)
            return;
        std::memcpy(bare, text.data(), zone);
        bare[zone] = '\0';
        if (inet_pton(AF_INET6, bare, v6) != 1)
            return;
    }
    if (std::memcmp(v6, kMapped, sizeof kMapped) == 0)
        return; // an IPv4 client written as IPv6: no /64 of its own
    prefix.kind = kPrefix;
    std::memcpy(prefix.bytes, v6, 8);
}

// Whether the record holds a failure of the last kForgetAfterMs beyond its debt.
bool recent(const failure_record *record, std::int64_t now) {
    return record != nullptr && record->due_ms + kForgetAfterMs > now;
}

bool beyond_own_budget(const failure_record *address, std::int64_t now) {
    return address != nullptr && address->due_ms - now > kAddressRules.free_debt_ms;
}

} // namespace

login_turn::login_turn() : began_ms_(monotonic_ms()) {
    read_keys(address_, prefix_);
}

bool login_turn::wait(long &retry_seconds) {
    std::int64_t turn_ms = 0;
    {
        failure_table table;
        if (!table.valid())
            return true;
        std::int64_t now = monotonic_ms();
        failure_table::sighting seen = table.look_up(address_, prefix_, now);
        failure_record *address = seen.address;
        failure_record *prefix = seen.prefix;
        // Quiet: the table has seen no recent failure of the address or its /64, and could have.
        bool quiet = !recent(address, now) && !recent(prefix, now) && seen.room;
        struct budget {
            const budget_key &key;
            failure_record *record;
            const budget_rules &rules;
            bool applies;
        };
        const budget budgets[] = {
            {address_, address, kAddressRules, true},
            {prefix_, prefix, kPrefixRules, true},
            {kAllKey, table.find(kAllKey), kAllRules, !quiet},
        };
        // A right login is answered as late as a wrong one where the address itself has a debt;
        // other hosts of its /64, and quiet addresses, are answered at once.
        held_ = address != nullptr && address->due_ms > now;
        bool over = false;
        turn_ms = now;
        for (const budget &b : budgets) {
            if (!b.applies || b.record == nullptr)
                continue;
            if (b.record->due_ms - now > b.rules.free_debt_ms) {
                over = true;
                std::int64_t turn = b.record->due_ms - b.rules.free_debt_ms;
                turn_ms = turn > turn_ms ? turn : turn_ms;
            }
        }
        if (!over)
            return true;
        if (turn_ms - now > kLongestWaitMs) {
            retry_seconds = static_cast<long>((turn_ms - now + 999) / 1000);
            return false;
        }
        // The turn is taken as a refusal in advance, so that logins at once each get their own.
        table.charge(address_, kAddressRules, now);
        if (!beyond_own_budget(address, now)) {
            table.charge(prefix_, kPrefixRules, now);
            table.charge(kAllKey, kAllRules, now);
        }
        paid_ = true;
        held_ = true;
    }
    sleep_until_ms(turn_ms);
    return true;
}

void login_turn::refused() {
    if (!paid_) {
        failure_table table;
        if (table.valid()) {
            std::int64_t now = monotonic_ms();
            bool beyond = beyond_own_budget(table.find(address_), now);
            table.charge(address_, kAddressRules, now);
            // An address beyond its own budget is held by it: it charges its /64 and all
            // addresses no further, so that many connections of one address cannot exhaust them.
            if (!beyond) {
                table.charge(prefix_, kPrefixRules, now);
                table.charge(kAllKey, kAllRules, now);
            }
        }
    }
    sleep_until_ms(began_ms_ + kRefusalDelayMs);
}

void login_turn::accepted() {
    if (held_)
        sleep_until_ms(began_ms_ + kRefusalDelayMs);
}
