/*
 * Appends JSON to a growing buffer, with the flag after_value_ deciding where commas go. Finishing
 * a value or closing a container sets it; a key or an opening bracket clears it, so calls must
 * come in document order. Strings are copied in runs of plain bytes with escapes between them, and
 * text that is not well-formed UTF-8 is handed to MarshalJson instead. Trees are walked
 * recursively through the same calls that callers use.
 */
#include "restframe/router/json_writer.h"

#include <algorithm>
#include <array>

#include "restframe/router/request_context.h"

namespace orvalis::router {

namespace {

// What an ASCII byte becomes inside a string: empty for itself. Control
// characters as the library writes them, and the bytes MarshalJson escapes
// for HTML.
constexpr std::array<std::string_view, 128> kAsciiEscapes = [] {
  std::array<std::string_view, 128> t{};
  constexpr std::string_view kControl[32] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  for (int i = 0; i < 32; ++i) t[static_cast<std::size_t>(i)] = kControl[i];
  // These five and the 32 controls are exactly the ASCII bytes that kPlain marks false, so Escaped
  // can put an entry without checking that it is filled. A byte made non-plain there without an
  // entry here would vanish from the output.
  t['"'] = "\\\"";
  t['\\'] = "\\\\";
  t['<'] = "\\u003c";
  t['>'] = "\\u003e";
  t['&'] = "\\u0026";
  return t;
}();

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at s[i] (lead byte >= 0x80), or
// 0: no overlong forms, no surrogates, nothing past U+10FFFF.
std::size_t SequenceLength(std::string_view s, std::size_t i) {
  // Past the end this gives 0, which fails every range check below, so a sequence cut short needs
  // no length test of its own.
  auto at = [&](std::size_t k) -> unsigned char { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  const unsigned char c = at(0);
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return Continuation(at(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char c1 = at(1);
    // After E0 a second byte below A0 would be overlong (under U+0800); after ED one above 9F
    // would encode a surrogate, as ED A0 80 does for U+D800.
    const bool second = c == 0xE0 ? (c1 >= 0xA0 && c1 <= 0xBF) : c == 0xED ? (c1 >= 0x80 && c1 <= 0x9F) : Continuation(c1);
    return second && Continuation(at(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char c1 = at(1);
    // The same idea for four bytes: F0 needs at least 90 to reach U+10000, and F4 at most 8F to
    // stay within U+10FFFF.
    const bool second = c == 0xF0 ? (c1 >= 0x90 && c1 <= 0xBF) : c == 0xF4 ? (c1 >= 0x80 && c1 <= 0x8F) : Continuation(c1);
    return second && Continuation(at(2)) && Continuation(at(3)) ? 4 : 0;
  }
  return 0;
}

}  // namespace

void JsonWriter::Grow(std::size_t n) {
  // Only the text is copied; the new room starts zeroed.
  out_.resize(size_);
  // Doubling keeps the copying cheap over many appends: with 300 bytes of text and n = 10 the
  // buffer becomes 600, not 310.
  out_.resize(std::max({size_ + n, 2 * size_, std::size_t{256}}));
}

bool JsonWriter::Escaped(std::string_view s) {
  using json_writer_detail::kPlain;
  // Kept so that bad UTF-8 found late can undo the opening quote and the runs already put.
  const std::size_t start = size_;
  Put('"');
  std::size_t plain = 0;  // start of the bytes not yet appended
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      // For `a<b` this puts `a` at i = 1, then the escape; plain moves to 2 and the final Put adds
      // `b`.
      Put(s.substr(plain, i - plain));
      Put(kAsciiEscapes[c]);
      plain = ++i;
      continue;
    }
    const std::size_t n = SequenceLength(s, i);
    if (n == 0) {
      size_ = start;
      return false;
    }
    // U+2028 and U+2029 end a line in a script.
    if (c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      Put(s.substr(plain, i - plain));
      Put(s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      plain = i + n;
    }
    // Other valid sequences leave plain where it was and simply join the current run.
    i += n;
  }
  Put(s.substr(plain));
  Put('"');
  return true;
}

void JsonWriter::Separate() {
  if (after_value_) Put(',');
  after_value_ = false;
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  Put('{');
  return *this;
}

// The flag is set even for an empty object, so whatever follows it in the parent gets its comma.
JsonWriter& JsonWriter::EndObject() {
  Put('}');
  after_value_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Separate();
  Put('[');
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  Put(']');
  after_value_ = true;
  return *this;
}

// String leaves the flag cleared by Separate, so no comma lands between the colon and the value.
JsonWriter& JsonWriter::EscapedKey(std::string_view key) {
  Separate();
  String(key);
  Put(':');
  return *this;
}

void JsonWriter::String(std::string_view text) {
  if (!Escaped(text)) Put(MarshalJson(base::Json(std::string(text))));
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  Separate();
  Put(json);
  after_value_ = true;
  return *this;
}

JsonWriter& JsonWriter::EscapedValue(std::string_view text) {
  Separate();
  String(text);
  after_value_ = true;
  return *this;
}

JsonWriter& JsonWriter::Value(bool b) {
  Separate();
  Put(b ? std::string_view("true") : std::string_view("false"));
  after_value_ = true;
  return *this;
}

JsonWriter& JsonWriter::Value(std::nullptr_t) {
  Separate();
  Put(std::string_view("null"));
  after_value_ = true;
  return *this;
}
// Recursion goes as deep as the tree is nested. Signed and unsigned numbers are read apart, so
// values above the int64 maximum keep their digits.
JsonWriter& JsonWriter::Value(const base::Json& tree) {
  using Type = base::Json::value_t;
  switch (tree.type()) {
    case Type::null: return Value(nullptr);
    case Type::boolean: return Value(tree.get<bool>());
    case Type::number_integer: return Value(tree.get<std::int64_t>());
    case Type::number_unsigned: return Value(tree.get<std::uint64_t>());
    case Type::string: return Value(std::string_view(tree.get_ref<const std::string&>()));
    case Type::object:
      BeginObject();
      for (auto it = tree.begin(); it != tree.end(); ++it) {
        Key(it.key());
        Value(it.value());
      }
      return EndObject();
    case Type::array:
      BeginArray();
      for (const auto& v : tree) Value(v);
      return EndArray();
    default:
      // Fractions (the library's shortest round-trip digits), binary values.
      Separate();
      Put(MarshalJson(tree));
      after_value_ = true;
      return *this;
  }
}

}  // namespace orvalis::router
