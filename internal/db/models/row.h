#pragma once
// What every row type is made of: the field kinds, the value a column holds
// in the store (Value), the codecs between fields and stored values, and the
// column descriptor (Column<Row>) that the query layer and the JSON form walk.
// Everything here is a pure function of its arguments and safe to call from
// any thread.
//
// How values lie in the store: integers as integers, flags as 0/1, texts and
// JSON objects as UTF-8 text (JSON compact with sorted keys), points in time
// as the stored time text, always in UTC; an absent optional value is NULL.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orvalis::db::models {

// Field kinds. A NOT NULL column has, as a rule, a plain field; a nullable
// column (and a few NOT NULL ones) an optional field.
using Int = std::int64_t;
using Int32 = std::int32_t;
using Text = std::string;
using Bool = bool;
using Time = base::Time;
// A JSON object column: the value, a map from text keys to JSON values
// (keys sorted), that callers read and change as a base::Json, and for a
// value read from the store the text it was read from. While the value still
// equals what that text reads as, the text is what gets written back, so a
// read-modify-save of a row leaves every other JSON column byte for byte and
// numbers keep the digits they were stored with (1.10 stays 1.10). Copies
// share the text; safe to read from several threads.
class StoredJson : public base::Json {
 public:
  using base::Json::basic_json;
  StoredJson() = default;
  StoredJson(const base::Json& v) : base::Json(v) {}
  StoredJson(base::Json&& v) noexcept : base::Json(std::move(v)) {}
  StoredJson& operator=(const base::Json& v) {
    base::Json::operator=(v);
    return *this;
  }
  StoredJson& operator=(base::Json&& v) noexcept {
    base::Json::operator=(std::move(v));
    return *this;
  }

  // Reads stored text: any JSON text, numbers beyond the double range
  // included (see JsonText).
  static base::Result<StoredJson> FromStoredText(std::string text);
  // The same, taking `text` over when it reads (a read row's column is not
  // copied); when it does not, `text` is left as it was.
  static base::Result<StoredJson> TakeStoredText(std::string& text);

  // The text this value was read from, or null when it was not read from
  // the store.
  const std::string* StoredText() const { return stored_.get(); }
  // The text to store: the stored text while the value is unchanged, else
  // the compact text with sorted keys.
  std::string Text() const;
  // Compact text with sorted keys and numbers with the digits they were
  // stored with: equal values give equal texts, whatever spacing or key
  // order the stored text had.
  std::string CanonicalText() const;

 private:
  // The stored text, when the value still reads from it.
  const std::string* Unchanged() const;
  std::shared_ptr<const std::string> stored_;
};
using Json = StoredJson;
using OptInt = std::optional<Int>;
using OptText = std::optional<Text>;
using OptBool = std::optional<Bool>;
using OptTime = std::optional<Time>;
using OptJson = std::optional<Json>;

// Bytes of a BLOB value.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// A value as the store holds it: NULL, integer, real, text or blob.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Bytes>;

enum ColumnFlag : unsigned {
  kPrimaryKey = 1u << 0,
  kNotNull = 1u << 1,
  kNoJson = 1u << 2,
};

enum class Kind { kInt, kInt32, kText, kBool, kTime, kJson };

// Codecs, one overload per field kind. Encode never fails. Decode accepts
// what SQLite may hand back for the kind; NULL into a plain field gives its
// zero value (an empty object for JSON). Times are read in every form the
// stored-time reader accepts; a JSON column must hold the text (or blob) of
// a JSON object, anything else fails with "Failed to unmarshal JSONB value:".
Value Encode(Int v);
Value Encode(Int32 v);
Value Encode(const Text& v);
Value Encode(Bool v);
Value Encode(Time v);
Value Encode(const Json& v);
Value Encode(const base::Json& v);
template <typename T>
Value Encode(const std::optional<T>& v) {
  return v ? Encode(*v) : Value{};
}

base::Status Decode(Value&& v, Int& out);
base::Status Decode(Value&& v, Int32& out);
base::Status Decode(Value&& v, Text& out);
base::Status Decode(Value&& v, Bool& out);
base::Status Decode(Value&& v, Time& out);
base::Status Decode(Value&& v, Json& out);
// Decoded in place; a value that does not decode leaves the field absent.
template <typename T>
base::Status Decode(Value&& v, std::optional<T>& out) {
  if (std::holds_alternative<std::monostate>(v)) {
    out.reset();
    return base::Ok();
  }
  if (auto s = Decode(std::move(v), out.emplace()); !s) {
    out.reset();
    return s;
  }
  return base::Ok();
}

// The "unset" test of updates written from a row: a zero number, an empty
// text, a false flag, a zero time, an empty object or an absent optional.
inline bool IsZero(Int v) { return v == 0; }
inline bool IsZero(Int32 v) { return v == 0; }
inline bool IsZero(const Text& v) { return v.empty(); }
inline bool IsZero(Bool v) { return !v; }
inline bool IsZero(Time v) { return v.time_since_epoch().count() == 0; }
inline bool IsZero(const base::Json& v) { return v.is_null() || (v.is_object() && v.empty()); }
template <typename T>
bool IsZero(const std::optional<T>& v) {
  return !v.has_value();
}

// JSON form of a field: numbers, texts, booleans, RFC 3339 times, objects;
// an absent optional is null.
base::OrderedJson ToJsonValue(Int v);
base::OrderedJson ToJsonValue(Int32 v);
base::OrderedJson ToJsonValue(const Text& v);
base::OrderedJson ToJsonValue(Bool v);
base::OrderedJson ToJsonValue(Time v);
base::OrderedJson ToJsonValue(const base::Json& v);
template <typename T>
base::OrderedJson ToJsonValue(const std::optional<T>& v) {
  return v ? ToJsonValue(*v) : base::OrderedJson(nullptr);
}

// Reading a field from its JSON form (null gives absent / zero).
base::Status FromJsonValue(const base::Json& j, Int& out);
base::Status FromJsonValue(const base::Json& j, Int32& out);
base::Status FromJsonValue(const base::Json& j, Text& out);
base::Status FromJsonValue(const base::Json& j, Bool& out);
base::Status FromJsonValue(const base::Json& j, Time& out);
base::Status FromJsonValue(const base::Json& j, Json& out);
template <typename T>
base::Status FromJsonValue(const base::Json& j, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return base::Ok();
  }
  T tmp{};
  if (auto s = FromJsonValue(j, tmp); !s) return s;
  out = std::move(tmp);
  return base::Ok();
}

// The JSON key of a column: its name in lowerCamelCase (last_seen_ip is
// lastSeenIp).
std::string JsonKey(std::string_view column);

template <typename T>
struct FieldTraits {
  using Plain = T;
  static constexpr bool kOptional = false;
};
template <typename T>
struct FieldTraits<std::optional<T>> {
  using Plain = T;
  static constexpr bool kOptional = true;
};

template <typename T>
constexpr Kind KindOf() {
  using P = typename FieldTraits<T>::Plain;
  if constexpr (std::is_same_v<P, Int>) return Kind::kInt;
  else if constexpr (std::is_same_v<P, Int32>) return Kind::kInt32;
  else if constexpr (std::is_same_v<P, Text>) return Kind::kText;
  else if constexpr (std::is_same_v<P, Bool>) return Kind::kBool;
  else if constexpr (std::is_same_v<P, Time>) return Kind::kTime;
  else {
    static_assert(std::is_same_v<P, Json>, "unsupported field kind");
    return Kind::kJson;
  }
}

// One column of a row type: names, declared type, marks, and the field
// operations the query layer needs, as plain function pointers so a table's
// columns form one constant array.
template <typename Row>
struct Column {
  std::string_view name;      // column name
  std::string_view field;     // row-type field name
  std::string_view sql_type;  // declared SQL type
  unsigned flags = 0;
  Kind kind = Kind::kInt;
  bool optional = false;
  Value (*get)(const Row&) = nullptr;
  base::Status (*set)(Row&, Value&&) = nullptr;
  bool (*is_zero)(const Row&) = nullptr;
  base::OrderedJson (*to_json)(const Row&) = nullptr;
  base::Status (*from_json)(Row&, const base::Json&) = nullptr;

  bool primary_key() const { return (flags & kPrimaryKey) != 0; }
  bool not_null() const { return (flags & kNotNull) != 0; }
};

template <typename Row, auto Member>
constexpr Column<Row> MakeColumn(std::string_view name, std::string_view field, std::string_view sql_type,
                                 unsigned flags) {
  using T = std::remove_cvref_t<decltype(std::declval<Row&>().*Member)>;
  Column<Row> c;
  c.name = name;
  c.field = field;
  c.sql_type = sql_type;
  c.flags = flags;
  c.kind = KindOf<T>();
  c.optional = FieldTraits<T>::kOptional;
  c.get = [](const Row& r) -> Value { return Encode(r.*Member); };
  c.set = [](Row& r, Value&& v) -> base::Status { return Decode(std::move(v), r.*Member); };
  c.is_zero = [](const Row& r) -> bool { return IsZero(r.*Member); };
  c.to_json = [](const Row& r) -> base::OrderedJson { return ToJsonValue(r.*Member); };
  c.from_json = [](Row& r, const base::Json& j) -> base::Status { return FromJsonValue(j, r.*Member); };
  return c;
}

// Specialised for every row type: kTable and the constant array `columns`.
template <typename Row>
struct RowMeta;

template <typename Row>
concept RowType = requires { RowMeta<Row>::columns; };

// Index of the column named `name`, or -1.
template <RowType Row>
int ColumnIndex(std::string_view name) {
  const auto& cols = RowMeta<Row>::columns;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace orvalis::db::models

// A StoredJson converts to any nlohmann value as the value it holds (without
// this, nlohmann's converting constructor would take it for a container and
// make an array of its members).
namespace nlohmann {
template <>
struct adl_serializer<orvalis::db::models::StoredJson> {
  template <typename BasicJson>
  static void to_json(BasicJson& j, const orvalis::db::models::StoredJson& v) {
    j = BasicJson(static_cast<const orvalis::base::Json&>(v));
  }
  static void from_json(const orvalis::base::Json& j, orvalis::db::models::StoredJson& v) { v = j; }
};
}  // namespace nlohmann
