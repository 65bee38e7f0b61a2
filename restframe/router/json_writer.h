#pragma once
// JsonWriter: answer JSON written straight to text, value by value, for
// answers too large to build as a tree first (lists of thousands of rows).
// The text is byte for byte what MarshalJson writes for the same tree:
// compact, invalid UTF-8 replaced, `<`, `>`, `&`, U+2028 and U+2029
// escaped. The writer does not sort: write an object's keys in ascending
// byte order, as a base::Json tree holds them. One writer per answer; not
// for sharing between threads.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace orvalis::router {

class JsonWriter {
 public:
  JsonWriter() = default;
  // Room for `capacity` bytes of text up front.
  explicit JsonWriter(std::size_t capacity) { out_.reserve(capacity); }

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The next member's key; its value follows.
  JsonWriter& Key(std::string_view key);

  JsonWriter& Value(std::string_view text);
  JsonWriter& Value(const std::string& text) { return Value(std::string_view(text)); }
  JsonWriter& Value(const char* text) { return Value(std::string_view(text)); }
  JsonWriter& Value(bool b);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  JsonWriter& Value(T n) {
    Separate();
    char digits[24];
    out_.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
    after_value_ = true;
    return *this;
  }
  JsonWriter& Value(std::nullptr_t);
  // A whole tree (StoredJson columns included).
  JsonWriter& Value(const base::Json& tree);
  // The value, or null.
  template <typename T>
  JsonWriter& Value(const std::optional<T>& v) {
    return v ? Value(*v) : Value(nullptr);
  }

  // A complete value that another JsonWriter wrote.
  JsonWriter& Raw(std::string_view json);

  const std::string& text() const { return out_; }
  std::string Take() && { return std::move(out_); }

 private:
  // The comma before a value or key that follows another in its container.
  void Separate();
  void String(std::string_view text);

  std::string out_;
  bool after_value_ = false;
};

}  // namespace orvalis::router
