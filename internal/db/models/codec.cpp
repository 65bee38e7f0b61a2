/*
 * Converts field values between three forms: the C++ types of the row fields, the stored Value
 * variant and JSON. Encode and Decode form the storage side, ToJsonValue and FromJsonValue the
 * JSON side, and the overloads are picked by field type. NULL or a JSON null reads as the zero
 * value of the target: 0, empty text, false, a default Time or an empty object. A conversion that
 * fails returns a failed Status and leaves the target as it was. StoredJson keeps the text it was
 * read from beside the parsed value, so an unedited document is written back byte for byte.
 */
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/core.h>

#include "internal/base/text.h"
#include "internal/base/time_text.h"
#include "internal/db/models/json_text.h"
#include "internal/db/models/row.h"

namespace orvalis::db::models {

namespace {

// A stored value in a short printable form for error texts.
std::string Show(const Value& v) {
  constexpr std::size_t kMaxShown = 100;
  std::string text = std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "<nil>";
        else if constexpr (std::is_same_v<T, std::int64_t>) return std::to_string(x);
        else if constexpr (std::is_same_v<T, double>) return fmt::format("{}", x);
        else if constexpr (std::is_same_v<T, std::string>) return x;
        else return x.data;
      },
      v);
  // The cut counts bytes, so a 250-byte text shows its first 100 bytes plus three dots.
  if (text.size() > kMaxShown) text = text.substr(0, kMaxShown) + "...";
  return text;
}

// The case numbers follow the order of the alternatives in Value, so reordering the variant would
// silently mislabel errors.
const char* KindName(const Value& v) {
  switch (v.index()) {
    case 0: return "NULL";
    case 1: return "integer";
    case 2: return "real";
    case 3: return "text";
    default: return "blob";
  }
}

base::Status Unsupported(const Value& v, std::string_view target) {
  return base::Fail(fmt::format("converting {} {} to {} is unsupported", KindName(v), base::Quote(Show(v)), target));
}

// Treats text and blob alike, so a column whose text arrives as a blob still decodes. The pointer
// refers into v and is good only while v lives and keeps its alternative.
const std::string* TextOf(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return s;
  if (auto* b = std::get_if<Bytes>(&v)) return &b->data;
  return nullptr;
}
// std::as_const selects the const overload; without it this function would call itself forever.
// Casting const away is valid because v itself is not const.
std::string* TextOf(Value& v) { return const_cast<std::string*>(TextOf(std::as_const(v))); }

}  // namespace

Value Encode(Int v) { return v; }
Value Encode(Int32 v) { return static_cast<std::int64_t>(v); }
Value Encode(const Text& v) { return v; }
Value Encode(Bool v) { return std::int64_t{v ? 1 : 0}; }
Value Encode(Time v) { return base::FormatStoredTime(v); }
Value Encode(const Json& v) {
  if (v.is_null()) return std::string("{}");
  return v.Text();
}
Value Encode(const base::Json& v) {
  // A plain JSON column is NOT NULL: an unset value is stored as {}.
  if (v.is_null()) return std::string("{}");
  return base::DumpJson(v);
}

base::Result<StoredJson> StoredJson::FromStoredText(std::string text) { return TakeStoredText(text); }

// Moves from text only once it has parsed. On failure the caller's string is intact, which the
// Json Decode relies on to quote it in its error.
base::Result<StoredJson> StoredJson::TakeStoredText(std::string& text) {
  auto read = JsonText::ReadValue(text);
  if (!read) return base::Fail(read.error());
  StoredJson out(std::move(*read));
  out.stored_ = std::make_shared<const std::string>(std::move(text));
  return out;
}

// Detects edits by parsing the kept text again and comparing it with the current value, so no
// setter has to mark a change, at the price of a parse per call. The returned pointer is owned by
// stored_.
const std::string* StoredJson::Unchanged() const {
  if (!stored_) return nullptr;
  auto read = JsonText::ReadValue(*stored_);
  if (!read || *read != static_cast<const base::Json&>(*this)) return nullptr;
  return stored_.get();
}

// With stored text {"a": 1}, an untouched value returns exactly that, space included; after a is
// set to 2, the value is dumped afresh.
std::string StoredJson::Text() const {
  if (const std::string* stored = Unchanged()) return *stored;
  return base::DumpJson(static_cast<const base::Json&>(*this));
}

// Uses the canonical form of the kept text only while that text still equals the current value;
// otherwise an edit would be lost from the result.
std::string StoredJson::CanonicalText() const {
  if (stored_) {
    auto read = JsonText::Read(*stored_);
    if (read && read->Value() == static_cast<const base::Json&>(*this)) return read->Canonical();
  }
  return base::DumpJson(static_cast<const base::Json&>(*this));
}

base::Status Decode(Value&& v, Int& out) {
  if (std::holds_alternative<std::monostate>(v)) {
    out = 0;
    return base::Ok();
  }
  if (auto* i = std::get_if<std::int64_t>(&v)) {
    out = *i;
    return base::Ok();
  }
  if (auto* d = std::get_if<double>(&v)) {
    // Accepts whole numbers only: 3.0 becomes 3, while 3.5 and NaN fail the trunc test. The bound
    // stays below 2^63 (about 9.223e18), beyond which the cast is undefined, and it also stops
    // infinity.
    if (std::trunc(*d) == *d && std::abs(*d) < 9.2e18) {
      out = static_cast<std::int64_t>(*d);
      return base::Ok();
    }
    return Unsupported(v, "int64");
  }
  if (const auto* s = TextOf(v)) {
    std::int64_t parsed = 0;
    auto [ptr, ec] = std::from_chars(s->data(), s->data() + s->size(), parsed);
    // The whole text must be the number: "42" passes, but "42x", " 42" and "+42" fail, as does a
    // value that overflows 64 bits.
    if (ec == std::errc() && ptr == s->data() + s->size() && !s->empty()) {
      out = parsed;
      return base::Ok();
    }
  }
  return Unsupported(v, "int64");
}

// Decodes at full width first, then checks the range, so 2147483648 is reported as out of range
// instead of wrapping to a negative number.
base::Status Decode(Value&& v, Int32& out) {
  Int wide = 0;
  if (auto s = Decode(std::move(v), wide); !s) return s;
  if (wide < std::numeric_limits<Int32>::min() || wide > std::numeric_limits<Int32>::max()) {
    return base::Fail(fmt::format("value {} out of range for int32", wide));
  }
  out = static_cast<Int32>(wide);
  return base::Ok();
}

// Succeeds for every kind, since numbers are formatted as text. Strings and blobs are moved out,
// so v must not be read for its content afterwards.
base::Status Decode(Value&& v, Text& out) {
  std::visit(
      [&](auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) out.clear();
        else if constexpr (std::is_same_v<T, std::int64_t>) out = std::to_string(x);
        else if constexpr (std::is_same_v<T, double>) out = fmt::format("{}", x);
        else if constexpr (std::is_same_v<T, std::string>) out = std::move(x);
        else out = std::move(x.data);
      },
      v);
  return base::Ok();
}

base::Status Decode(Value&& v, Bool& out) {
  if (std::holds_alternative<std::monostate>(v)) {
    out = false;
    return base::Ok();
  }
  if (auto* i = std::get_if<std::int64_t>(&v)) {
    out = *i != 0;
    return base::Ok();
  }
  if (auto* d = std::get_if<double>(&v)) {
    out = *d != 0;
    return base::Ok();
  }
  if (const auto* s = TextOf(v)) {
    // Case and outer blanks are ignored, so " TRUE " reads as true; other words such as "yes", and
    // empty text, are errors.
    std::string lower = base::ToLower(base::TrimSpace(*s));
    if (lower == "1" || lower == "true" || lower == "t") {
      out = true;
      return base::Ok();
    }
    if (lower == "0" || lower == "false" || lower == "f") {
      out = false;
      return base::Ok();
    }
  }
  return Unsupported(v, "bool");
}

base::Status Decode(Value&& v, Time& out) {
  if (std::holds_alternative<std::monostate>(v)) {
    out = Time{};
    return base::Ok();
  }
  // Numbers are not taken as times; only text or a blob that ParseStoredTime accepts gets through.
  if (const auto* s = TextOf(v)) {
    if (auto t = base::ParseStoredTime(*s)) {
      out = *t;
      return base::Ok();
    }
  }
  return Unsupported(v, "time");
}

base::Status Decode(Value&& v, Json& out) {
  if (std::holds_alternative<std::monostate>(v)) {
    out = Json::object();
    return base::Ok();
  }
  std::string* s = TextOf(v);  // taken over, not copied, when it reads
  if (s == nullptr) return base::Fail("Failed to unmarshal JSONB value:" + Show(v));
  // Blank text counts as an unset column, just like NULL, and is not passed to the parser.
  if (base::TrimSpace(*s).empty()) {
    out = Json::object();
    return base::Ok();
  }
  auto parsed = StoredJson::TakeStoredText(*s);
  if (!parsed) return base::Fail("Failed to unmarshal JSONB value:" + Show(v));
  if (!parsed->is_object()) {
    // By now the text has been moved out of v, so the message takes it from parsed. Valid JSON
    // that is not an object, such as [1,2] or null, ends here.
    return base::Fail("Failed to unmarshal JSONB value:" + Show(Value(*parsed->StoredText())));
  }
  out = std::move(*parsed);
  return base::Ok();
}

base::OrderedJson ToJsonValue(Int v) { return v; }
base::OrderedJson ToJsonValue(Int32 v) { return v; }
base::OrderedJson ToJsonValue(const Text& v) { return v; }
base::OrderedJson ToJsonValue(Bool v) { return v; }
base::OrderedJson ToJsonValue(Time v) { return base::FormatRFC3339(v); }
// An unset value goes out as {} and not null, matching what Encode stores for it.
base::OrderedJson ToJsonValue(const base::Json& v) {
  if (v.is_null()) return base::OrderedJson::object();
  return base::OrderedJson(v);
}

base::Status FromJsonValue(const base::Json& j, Int& out) {
  if (j.is_null()) {
    out = 0;
    return base::Ok();
  }
  // Unsigned values are compared as uint64 before the conversion: 9223372036854775807 fits, while
  // one more is refused instead of turning negative. Unlike the storage Decode, a number held as
  // floating point, such as 3.0, is refused.
  if (j.is_number_integer() && (!j.is_number_unsigned() || j.get<std::uint64_t>() <= static_cast<std::uint64_t>(
                                                                std::numeric_limits<Int>::max()))) {
    out = j.get<Int>();
    return base::Ok();
  }
  return base::Fail("json: expected an integer");
}

base::Status FromJsonValue(const base::Json& j, Int32& out) {
  Int wide = 0;
  if (auto s = FromJsonValue(j, wide); !s) return s;
  if (wide < std::numeric_limits<Int32>::min() || wide > std::numeric_limits<Int32>::max()) {
    return base::Fail("json: integer out of range");
  }
  out = static_cast<Int32>(wide);
  return base::Ok();
}

base::Status FromJsonValue(const base::Json& j, Text& out) {
  if (j.is_null()) {
    out.clear();
    return base::Ok();
  }
  if (!j.is_string()) return base::Fail("json: expected a string");
  out = j.get<std::string>();
  return base::Ok();
}

base::Status FromJsonValue(const base::Json& j, Bool& out) {
  if (j.is_null()) {
    out = false;
    return base::Ok();
  }
  if (!j.is_boolean()) return base::Fail("json: expected a boolean");
  out = j.get<bool>();
  return base::Ok();
}

base::Status FromJsonValue(const base::Json& j, Time& out) {
  if (j.is_null()) {
    out = Time{};
    return base::Ok();
  }
  if (!j.is_string()) return base::Fail("json: expected a time text");
  const auto& text = j.get_ref<const std::string&>();
  if (auto t = base::ParseRFC3339(text)) {
    out = *t;
    return base::Ok();
  }
  return base::Fail(fmt::format("json: cannot read {} as a time", base::Quote(text)));
}

// Arrays, strings and numbers are refused, the same object-only rule that Decode applies to stored
// text.
base::Status FromJsonValue(const base::Json& j, Json& out) {
  if (j.is_null()) {
    out = Json::object();
    return base::Ok();
  }
  if (!j.is_object()) return base::Fail("json: expected an object");
  out = j;
  return base::Ok();
}

// Drops each underscore and upper-cases the character after it: created_at becomes createdAt and
// agent_uuid becomes agentUuid. Runs of underscores act as one, a trailing one vanishes, and a
// leading one capitalises the first letter.
std::string JsonKey(std::string_view column) {
  std::string out;
  out.reserve(column.size());
  bool upper = false;
  for (char c : column) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

}  // namespace orvalis::db::models
