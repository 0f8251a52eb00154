// common/timeutil: conversions between stored milliseconds, wall-clock time points and the texts the
// program exchanges — RFC 3339 with fractional seconds and zone offset for the pages, whole UTC seconds
// for CSV lines. All functions are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarn {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr ErrorKind kBadTime{"bad time"};

// Milliseconds since the Unix epoch (signed; earlier times are negative) <-> time point. ToUnixMillis
// rounds towards the past, so a time and its millisecond floor share the stored value.
TimePoint FromUnixMillis(int64_t ms);
int64_t ToUnixMillis(TimePoint t);

// The local zone's offset from UTC at the given time, in seconds east of UTC.
std::chrono::seconds LocalUtcOffset(TimePoint t);

// RFC 3339 with nanosecond fraction, trailing zeros of the fraction dropped (no fraction when it is zero),
// and the zone offset "+hh:mm"/"-hh:mm", or "Z" when the offset is zero:
//   2026-03-09T14:05:00.25+01:00, 2026-03-09T13:05:00Z.
// The first form uses the local zone at that time, the second the given offset.
std::string FormatRFC3339Nano(TimePoint t);
std::string FormatRFC3339Nano(TimePoint t, std::chrono::seconds utc_offset);

// Parses RFC 3339: "YYYY-MM-DDTHH:MM:SS", an optional fraction of any length (digits past nanoseconds
// are dropped), then "Z" or an offset "+hh:mm"/"-hh:mm". 'T' and 'Z' may be lower case. Fields are
// range-checked (no leap second 60, no 30 February).
Result<TimePoint> ParseRFC3339(std::string_view text);

// UTC whole seconds "YYYY-MM-DDTHH:MM:SSZ" (the fraction is cut, towards the past).
std::string FormatUTCSeconds(TimePoint t);

}  // namespace tarn
