#pragma once
// Run variables and the default text form of their values: the one form in
// which a value is written into a text, compared as text by an expectation
// or printed by %v. Also the lenient number readings that expectations and
// captures share. Pure functions; callable from any thread.
//
// The value type itself is sqlutil::Value (shared with the SQL runners and
// bind arguments); numbers from JSON documents are always doubles.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "pkg/sqlutil/sqlutil.h"
#include "pkg/sqlutil/value.h"

namespace orvalis::execution {

using sqlutil::Bytes;
using sqlutil::Row;
using sqlutil::Timestamp;
using sqlutil::Value;
// The run's variables: name (compared exactly) to value.
using sqlutil::Vars;

// Default text form: text as is, null "<nil>", integers in decimal, doubles
// by FormatNumber, "true"/"false", bytes "[104 105]", time stamps by
// FormatTimestamp, lists "[a b]", objects "map[k:v ...]" by ascending key.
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

// The text of a result cell as expectations compare it: a byte string read
// as text, anything else in its default text form.
std::string CellText(const Value& cell);

// A formatted scan of one signed 64-bit integer: leading white space, an
// optional sign, an optional base prefix 0x, 0o, 0b or a leading 0 (octal),
// then digits; text after the number is ignored. None when no integer can
// be read or it does not fit in 64 bits.
std::optional<std::int64_t> ScanInt(std::string_view text);

// A formatted scan of one decimal floating-point number: leading white
// space, then the longest prefix that reads as a number; text after it is
// ignored. None when there is none or it is out of range.
std::optional<double> ScanFloat(std::string_view text);

// Lenient integer reading: null 0; text by ScanInt (0 when unreadable); an
// integer as is; a double truncated toward zero (0 when out of range); any
// other kind 0. Never fails.
std::int64_t intFromAny(const Value& value);
std::int64_t intFromAny(const base::Json& value);

}  // namespace orvalis::execution
