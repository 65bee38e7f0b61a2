#pragma once
// Text forms of points in time.
//
// The stored form (every TIMESTAMP column): "2025-06-01 14:03:07.25+00:00",
// always written in UTC so that text order is time order. The reader is
// lenient: it also takes the long form with a zone abbreviation, a T between
// date and time, a trailing Z, no offset (read as UTC), whole seconds,
// minutes, or the date alone.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"

namespace orvalis::base {

std::string FormatStoredTime(Time t);
std::optional<Time> ParseStoredTime(std::string_view text);

// RFC 3339 with nanoseconds (trailing zeros dropped), UTC as "Z".
std::string FormatRFC3339(Time t);
std::optional<Time> ParseRFC3339(std::string_view text);

// RFC 3339 with nanoseconds (trailing zeros dropped) as the wall-clock time
// at `offset` east of UTC, written as that offset ("Z" when it is zero);
// the offset's seconds, if any, are not written.
std::string FormatRFC3339At(Time t, std::chrono::seconds offset);

// RFC 3339 with nanoseconds (trailing zeros dropped) in the process's local
// zone with its offset; the form of live-event and API times.
std::string FormatRFC3339Local(Time t);

// RFC 3339 with milliseconds in the process's local zone with its offset;
// the time form of log lines.
std::string FormatLogTime(Time t);

}  // namespace orvalis::base
