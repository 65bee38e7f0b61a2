#pragma once
// Value: one bind argument or one cell of a result row, as the SQL runners
// and the engine's variables hold it. A value is null, a boolean, a 64-bit
// integer, a double, text, a byte string, a time stamp, or a list or object
// captured from a JSON document (held as JSON). Values are plain data and may
// be copied between threads.

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "internal/base/base64.h"

#include "internal/base/clock.h"
#include "internal/base/json.h"

namespace orvalis::sqlutil {

struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// A point in time together with the UTC offset the database delivered it in.
struct Timestamp {
  base::Time time;
  int utc_offset_seconds = 0;
  bool operator==(const Timestamp&) const = default;
};

class Value {
 public:
  // base::Json only ever holds an array or an object here.
  using Variant = std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, Timestamp, base::Json>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) : v_(static_cast<std::int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Bytes v) : v_(std::move(v)) {}
  Value(Timestamp v) : v_(v) {}

  // From a decoded JSON value: numbers become doubles (as every number of a
  // JSON document), arrays and objects stay JSON.
  static Value FromJson(const base::Json& j);

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  const Variant& variant() const { return v_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  // The JSON form the agent protocol carries: bytes as standard Base64,
  // time stamps as RFC 3339 text with fractional seconds.
  base::Json ToJson() const;

  bool operator==(const Value&) const = default;

 private:
  Variant v_;
};

// A result row: column name to value (a later column of the same name
// replaces an earlier one).
using Row = std::map<std::string, Value>;

using base::Base64Encode;

}  // namespace orvalis::sqlutil
