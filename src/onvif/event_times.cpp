// The times of the events service (see event_times.h).
#include "event_times.h"

#include <cstdio>

#include "text.h"

namespace {

// Digits at the front of text into *value, taken off text; false when there are none or too many.
bool take_number(std::string_view &text, std::int64_t *value) {
    constexpr std::size_t kMostDigits = 12;
    std::size_t at = 0;
    std::int64_t number = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        if (at == kMostDigits)
            return false;
        number = number * 10 + (text[at] - '0');
        ++at;
    }
    if (at == 0)
        return false;
    *value = number;
    text = slice(text, at);
    return true;
}

// Exactly `digits` digits at the front of text, taken off it.
bool take_fixed(std::string_view &text, std::size_t digits, int *value) {
    if (text.size() < digits)
        return false;
    int number = 0;
    for (std::size_t at = 0; at < digits; ++at) {
        if (text[at] < '0' || text[at] > '9')
            return false;
        number = number * 10 + (text[at] - '0');
    }
    *value = number;
    text = slice(text, digits);
    return true;
}

bool take(std::string_view &text, char expected) {
    if (text.empty() || text[0] != expected)
        return false;
    text = slice(text, 1);
    return true;
}

// Days from 1970-01-01 to the date (proleptic Gregorian), as in H. Hinnant's civil algorithm.
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
    year -= month <= 2;
    std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    std::int64_t year_of_era = year - era * 400;
    std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

} // namespace

bool parse_duration(std::string_view text, std::int64_t *seconds) {
    text = trimmed(text);
    if (!take(text, 'P') || text.empty())
        return false;
    std::int64_t total = 0;
    std::int64_t value = 0;
    if (take_number(text, &value)) {
        if (!take(text, 'D'))
            return false;
        total = value * 86400;
    }
    if (take(text, 'T')) {
        if (text.empty())
            return false;
        constexpr struct {
            char unit;
            std::int64_t seconds;
        } kUnits[] = {{'H', 3600}, {'M', 60}, {'S', 1}};
        for (const auto &unit : kUnits) {
            std::string_view rest = text;
            if (!take_number(rest, &value))
                break;
            bool fraction = false;
            if (unit.unit == 'S' && take(rest, '.')) {
                std::int64_t ignored = 0;
                if (!take_number(rest, &ignored))
                    return false;
                fraction = ignored != 0;
            }
            if (!take(rest, unit.unit))
                continue;
            total += value * unit.seconds + (fraction ? 1 : 0);
            text = rest;
        }
    }
    if (!text.empty() || total > kLongestSpanSeconds)
        return false;
    *seconds = total;
    return true;
}

bool parse_date_time(std::string_view text, std::int64_t *when) {
    text = trimmed(text);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!take_fixed(text, 4, &year) || !take(text, '-') || !take_fixed(text, 2, &month) ||
        !take(text, '-') || !take_fixed(text, 2, &day) || !take(text, 'T') ||
        !take_fixed(text, 2, &hour) || !take(text, ':') || !take_fixed(text, 2, &minute) ||
        !take(text, ':') || !take_fixed(text, 2, &second))
        return false;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    if (take(text, '.')) {
        std::int64_t ignored = 0;
        if (!take_number(text, &ignored))
            return false;
    }
    std::int64_t offset = 0;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        int sign = text[0] == '+' ? 1 : -1;
        text = slice(text, 1);
        int offset_hours = 0, offset_minutes = 0;
        if (!take_fixed(text, 2, &offset_hours) || !take(text, ':') ||
            !take_fixed(text, 2, &offset_minutes) || offset_hours > 14 || offset_minutes > 59)
            return false;
        offset = sign * (offset_hours * 3600 + offset_minutes * 60);
    } else {
        take(text, 'Z');
    }
    if (!text.empty())
        return false;
    *when = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    return true;
}

bool parse_time_or_duration(std::string_view text, std::time_t now, std::int64_t *when) {
    std::int64_t seconds = 0;
    if (parse_duration(text, &seconds)) {
        *when = static_cast<std::int64_t>(now) + seconds;
        return true;
    }
    return parse_date_time(text, when);
}

void write_utc(answer_text &out, std::int64_t when) {
    std::time_t at = static_cast<std::time_t>(when);
    std::tm utc{};
    char text[sizeof "-2147483648-01-01T00:00:00Z"];
    if (gmtime_r(&at, &utc) == nullptr ||
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec) <= 0)
        text[0] = '\0';
    out.raw(text);
}
