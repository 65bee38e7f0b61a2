#pragma once
// The default text form of a value: the one form in which a value is written
// into a text (commands, URLs, SQL that is only checked), compared as text by
// an expectation or printed by %v. Pure functions; callable from any thread.

#include <string>

#include "internal/base/json.h"
#include "pkg/sqlutil/value.h"

namespace orvalis::sqlutil {

// Text as is, null "<nil>", integers in decimal, doubles by FormatNumber,
// "true"/"false", bytes "[104 105]", time stamps by FormatTimestamp, lists
// "[a b]", objects "map[k:v ...]" by ascending key.
std::string TextForm(const Value& value);
// The same for a JSON value, every number taken as a double.
std::string TextForm(const base::Json& value);

// Fewest digits that read back as the same double; an exponent ("1e+06",
// "1.23456789e+08", "1e-05") when the decimal exponent is below -4 or at
// least 6. NaN and the infinities as "NaN", "+Inf", "-Inf".
std::string FormatNumber(double value);

// "2024-05-01 13:45:00.5 +0000 UTC": local wall time at the stored offset,
// fraction without trailing zeros, the offset, and the zone's abbreviation
// ("UTC" for offset zero; an unnamed offset repeats itself, "+0200").
std::string FormatTimestamp(const Timestamp& ts);

}  // namespace orvalis::sqlutil
