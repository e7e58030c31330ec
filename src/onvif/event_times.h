// The times of the events service: an XML Schema duration ("PT60S", "P1DT2H"), a UTC dateTime
// ("2027-01-04T18:00:00Z", with a fraction or an offset), either as WS-BaseNotification's
// AbsoluteOrRelativeTimeType gives it, and the UTC dateTime with 'Z' that every answer writes.
#pragma once

#include <cstdint>
#include <ctime>
#include <string_view>

#include "soap_answer.h"

// A duration or time this far off (100 years) is refused: nothing here needs more, and the sums
// below then never overflow.
inline constexpr std::int64_t kLongestSpanSeconds = 100LL * 366 * 24 * 3600;

// A duration of days, hours, minutes and seconds (a fraction of a second rounded up) into
// *seconds; years and months, a negative duration or anything else: false.
bool parse_duration(std::string_view text, std::int64_t *seconds);
// A dateTime, UTC where it names no offset, into *when (seconds since the epoch, a fraction cut).
bool parse_date_time(std::string_view text, std::int64_t *when);
// AbsoluteOrRelativeTimeType: a duration from now or a dateTime, into *when.
bool parse_time_or_duration(std::string_view text, std::time_t now, std::int64_t *when);
// when as YYYY-MM-DDThh:mm:ssZ.
void write_utc(answer_text &out, std::int64_t when);
