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
#include "pkg/sqlutil/text_form.h"
#include "pkg/sqlutil/value.h"

namespace orvalis::execution {

using sqlutil::Bytes;
using sqlutil::Row;
using sqlutil::Timestamp;
using sqlutil::Value;
// The run's variables: name (compared exactly) to value.
using sqlutil::Vars;

// The default text form, shared with the syntax check's template values.
using sqlutil::FormatNumber;
using sqlutil::FormatTimestamp;
using sqlutil::TextForm;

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
