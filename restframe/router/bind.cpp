/*
 * Reads fields out of JSON request bodies in two ways. ParseJsonBody yields a tree, in which
 * FindField picks a member and BindField converts it through the Conv specialisation of the target
 * type. RawField instead scans the original text with SpanScanner and returns the member's bytes
 * untouched, following the same choice of name as FindField. The scanner does not validate, so the
 * text must have passed the parser first. No state is kept between calls.
 */
#include "restframe/router/bind.h"

#include <cmath>
#include <limits>

#include "internal/base/text.h"

namespace orvalis::router {

namespace {

std::string JsonKind(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::boolean: return "bool";
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned:
    case base::Json::value_t::number_float: return "number";
    case base::Json::value_t::string: return "string";
    case base::Json::value_t::array: return "array";
    case base::Json::value_t::object: return "object";
    default: return "null";
  }
}

// A string sent for an int field "age" reads "json: cannot unmarshal string into field age of type
// int".
base::Error TypeError(const base::Json& v, std::string_view name, std::string_view want) {
  return base::Errorf("json: cannot unmarshal {} into field {} of type {}", JsonKind(v), name, want);
}

// Declared without a body, so an unsupported type fails to compile. Each specialisation supplies
// the type name for error texts and a From that returns false on a mismatch and then leaves `out`
// untouched; BindField relies on both.
template <typename T>
struct Conv;

template <>
struct Conv<bool> {
  static constexpr std::string_view kName = "bool";
  static bool From(const base::Json& v, bool& out) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
  }
};

template <typename I>
bool IntFrom(const base::Json& v, I& out) {
  // is_number_integer() also holds for unsigned values, which must not be
  // read as int64 (2^63 and above would wrap to negative numbers).
  if (v.is_number_unsigned()) {
    std::uint64_t n = v.get<std::uint64_t>();
    // Both sides are unsigned here: 9223372036854775808 is refused for int64, and 3000000000 for
    // int, whose maximum is 2147483647.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return false;
    out = static_cast<I>(n);
    return true;
  }
  if (v.is_number_integer()) {
    std::int64_t n = v.get<std::int64_t>();
    if (n < std::numeric_limits<I>::min() || n > std::numeric_limits<I>::max()) return false;
    out = static_cast<I>(n);
    return true;
  }
  // Floating-point values end here, so 1.0 and 1e3 are refused even though their value is whole.
  return false;
}

template <>
struct Conv<std::int64_t> {
  static constexpr std::string_view kName = "int64";
  static bool From(const base::Json& v, std::int64_t& out) { return IntFrom(v, out); }
};

template <>
struct Conv<int> {
  static constexpr std::string_view kName = "int";
  static bool From(const base::Json& v, int& out) { return IntFrom(v, out); }
};

template <>
struct Conv<double> {
  static constexpr std::string_view kName = "float64";
  // Integers are accepted too; beyond 2^53 they may be rounded to the nearest double.
  static bool From(const base::Json& v, double& out) {
    if (!v.is_number()) return false;
    out = v.get<double>();
    return true;
  }
};

template <>
struct Conv<std::string> {
  static constexpr std::string_view kName = "string";
  static bool From(const base::Json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  }
};

template <>
struct Conv<std::vector<std::string>> {
  static constexpr std::string_view kName = "[]string";
  static bool From(const base::Json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return false;
    // Collected aside so that a bad element leaves `out` as it was. A null element fails, as in
    // ["a",null], although a null member counts as absent.
    std::vector<std::string> items;
    for (const auto& item : v) {
      if (!item.is_string()) return false;
      items.push_back(item.get<std::string>());
    }
    out = std::move(items);
    return true;
  }
};

template <>
struct Conv<base::Json> {
  static constexpr std::string_view kName = "any";
  static bool From(const base::Json& v, base::Json& out) {
    out = v;
    return true;
  }
};

// Lets a caller tell an absent member from a zero one: {"n":0} sets the optional to 0, while {}
// leaves it alone. Errors name the inner type.
template <typename T>
struct Conv<std::optional<T>> {
  static constexpr std::string_view kName = Conv<T>::kName;
  static bool From(const base::Json& v, std::optional<T>& out) {
    T value{};
    if (!Conv<T>::From(v, value)) return false;
    out = std::move(value);
    return true;
  }
};

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Spans of JSON text that the parser already accepted, so the scanner only
// finds the ends of tokens and never validates.
class SpanScanner {
 public:
  explicit SpanScanner(std::string_view text) : s_(text) {
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;  // the parser skips a byte-order mark
  }
  void SkipSpace() {
    while (i_ < s_.size() && IsJsonSpace(s_[i_])) ++i_;
  }
  // Skips white space first, and that part of the move stays even when the character does not
  // match.
  bool Take(char c) {
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // A string token with its quotes; the cursor is on the opening quote.
  std::string_view String() {
    std::size_t start = i_++;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '\\') {
        ++i_;
      } else if (c == '"') {
        break;
      }
    }
    return s_.substr(start, i_ - start);
  }
  std::string_view Value() {
    SkipSpace();
    std::size_t start = i_;
    if (i_ >= s_.size()) return {};
    if (s_[i_] == '"') return String();
    if (s_[i_] == '{' || s_[i_] == '[') {
      // One counter serves both bracket kinds, which is enough because the parser has already
      // checked that they pair up. For [{"a":1}] it runs 1, 2, 1, 0 and stops after the last
      // bracket.
      int depth = 0;
      while (i_ < s_.size()) {
        char c = s_[i_];
        if (c == '"') {
          // Strings are passed over whole, so the brace in {"a":"}"} is not counted. String moves
          // the cursor itself, hence the continue.
          String();
          continue;
        }
        ++i_;
        if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          break;
        }
      }
      return s_.substr(start, i_ - start);
    }
    while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && !IsJsonSpace(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }
  // False at the closing brace, which is how RawField's loop ends at once for an empty object.
  bool AtQuote() {
    SkipSpace();
    return i_ < s_.size() && s_[i_] == '"';
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

base::Status BindObjectField(const base::Json& object, std::string_view name, std::optional<base::Json>& out) {
  const base::Json* v = FindField(object, name);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_object()) return base::Fail(TypeError(*v, name, "object"));
  out = *v;
  return base::Ok();
}

// Lives here so that the List template in the header can reach TypeError, which is local to this
// source. The flag tells whether the list itself or one of its elements had the wrong type.
base::Status JsonBinder::ListError(const base::Json& v, std::string_view name, bool element) {
  return base::Fail(TypeError(v, name, element ? "object" : "array"));
}

// The result is a view into `body` and is valid only as long as that text is.
std::optional<std::string_view> RawField(std::string_view body, std::string_view name) {
  SpanScanner scan(body);
  if (!scan.Take('{')) return std::nullopt;
  const std::string lower = base::ToLower(name);
  std::optional<std::string_view> exact, folded;
  std::string folded_key;
  while (scan.AtQuote()) {
    auto key_token = scan.String();
    auto key = base::ParseJson(key_token);
    if (!scan.Take(':')) return std::nullopt;
    std::string_view value = scan.Value();
    if (key && key->is_string()) {
      const auto& k = key->get_ref<const std::string&>();
      if (k == name) {
        exact = value;  // a repeated name: the parser keeps the last
      } else if (base::ToLower(k) == lower && (!folded || k <= folded_key)) {
        // Keeps the smallest matching name in byte order, and the later one of equal names. For
        // "id" in {"Id":1,"ID":2} the second replaces the first, since "ID" sorts before "Id"; in
        // reverse order it would stay.
        folded = value;
        folded_key = k;
      }
    }
    if (!scan.Take(',')) break;
  }
  // An exact name wins wherever it stood, which is why the loop cannot stop at the first match.
  return exact ? exact : folded;
}

base::Result<base::Json> ParseJsonBody(const Request& request) {
  // Tested apart so that a blank body gets a plain message instead of a parser error.
  if (base::TrimSpace(request.body).empty()) return base::Fail("empty request body");
  auto parsed = base::ParseJson(request.body);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail("json: request body is " + JsonKind(*parsed) + ", not an object");
  return parsed;
}

// The exact lookup comes first; only when it fails are all names lowered and compared in turn. The
// pointer refers into `object` and must not outlive it.
const base::Json* FindField(const base::Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(name); it != object.end()) return &*it;
  std::string lower = base::ToLower(name);
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (base::ToLower(it.key()) == lower) return &it.value();
  }
  return nullptr;
}

template <typename T>
base::Status BindField(const base::Json& object, std::string_view name, T& out) {
  const base::Json* v = FindField(object, name);
  // Null is filtered out before conversion, so a client cannot clear a field by sending null, not
  // even one of type base::Json.
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!Conv<T>::From(*v, out)) return base::Fail(TypeError(*v, name, Conv<T>::kName));
  return base::Ok();
}

// The template's body is visible only in this source, so a new field type needs a line here and an
// extern one in the header, besides its Conv; otherwise callers fail to link.
template base::Status BindField(const base::Json&, std::string_view, bool&);
template base::Status BindField(const base::Json&, std::string_view, std::int64_t&);
template base::Status BindField(const base::Json&, std::string_view, int&);
template base::Status BindField(const base::Json&, std::string_view, double&);
template base::Status BindField(const base::Json&, std::string_view, std::string&);
template base::Status BindField(const base::Json&, std::string_view, std::vector<std::string>&);
template base::Status BindField(const base::Json&, std::string_view, base::Json&);
template base::Status BindField(const base::Json&, std::string_view, std::optional<bool>&);
template base::Status BindField(const base::Json&, std::string_view, std::optional<std::int64_t>&);
template base::Status BindField(const base::Json&, std::string_view, std::optional<int>&);
template base::Status BindField(const base::Json&, std::string_view, std::optional<double>&);
template base::Status BindField(const base::Json&, std::string_view, std::optional<std::string>&);

}  // namespace orvalis::router
