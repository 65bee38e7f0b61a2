#pragma once
// JsonWriter: answer JSON written straight to text, value by value, for
// answers too large to build as a tree first (lists of thousands of rows).
// The text is byte for byte what MarshalJson writes for the same tree:
// compact, invalid UTF-8 replaced, `<`, `>`, `&`, U+2028 and U+2029
// escaped. The writer does not sort: write an object's keys in ascending
// byte order, as a base::Json tree holds them. One writer per answer; not
// for sharing between threads.

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace orvalis::router {

namespace json_writer_detail {
// Bytes written as themselves inside a string: printable ASCII but for the
// quote, the backslash and the HTML escapes.
inline constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (std::size_t c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();
inline bool AllPlain(std::string_view s) {
  for (char c : s) {
    if (!kPlain[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}
}  // namespace json_writer_detail

class JsonWriter {
 public:
  JsonWriter() = default;
  // Room for `capacity` bytes of text up front.
  explicit JsonWriter(std::size_t capacity) { out_.resize(capacity); }

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The next member's key; its value follows.
  JsonWriter& Key(std::string_view key) {
    if (!json_writer_detail::AllPlain(key)) return EscapedKey(key);
    PutPlain(key, ':');
    after_value_ = false;
    return *this;
  }

  JsonWriter& Value(std::string_view text) {
    if (!json_writer_detail::AllPlain(text)) return EscapedValue(text);
    PutPlain(text, 0);
    after_value_ = true;
    return *this;
  }
  JsonWriter& Value(const std::string& text) { return Value(std::string_view(text)); }
  JsonWriter& Value(const char* text) { return Value(std::string_view(text)); }
  JsonWriter& Value(bool b);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  JsonWriter& Value(T n) {
    char* p = Room(25);
    if (after_value_) *p++ = ',';
    End(std::to_chars(p, p + 24, n).ptr);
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

  std::string_view text() const { return {out_.data(), size_}; }
  std::string Take() && {
    out_.resize(size_);
    return std::move(out_);
  }

 private:
  // Room for `n` more bytes after the text; End(p) then takes the text up
  // to `p`.
  char* Room(std::size_t n) {
    if (out_.size() - size_ < n) Grow(n);
    return out_.data() + size_;
  }
  void End(char* p) { size_ = static_cast<std::size_t>(p - out_.data()); }
  void Grow(std::size_t n);
  void Put(char c) {
    *Room(1) = c;
    ++size_;
  }
  void Put(std::string_view s) {
    std::memcpy(Room(s.size()), s.data(), s.size());
    size_ += s.size();
  }
  // The separating comma when due, `s` (all plain) in quotes, then `tail`
  // unless it is 0.
  void PutPlain(std::string_view s, char tail) {
    char* p = Room(s.size() + 4);
    if (after_value_) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, s.data(), s.size());
    p += s.size();
    *p++ = '"';
    if (tail != 0) *p++ = tail;
    End(p);
  }
  // The comma before a value or key that follows another in its container.
  void Separate();
  void String(std::string_view text);
  // Appends `text` as a JSON string; false, with nothing appended, when it
  // is no well-formed UTF-8.
  bool Escaped(std::string_view text);
  JsonWriter& EscapedKey(std::string_view key);
  JsonWriter& EscapedValue(std::string_view text);

  // The text is out_[0, size_); the rest of out_ is room for what follows.
  std::string out_;
  std::size_t size_ = 0;
  bool after_value_ = false;
};

}  // namespace orvalis::router
