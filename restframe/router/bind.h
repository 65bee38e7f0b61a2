#pragma once
// JSON request binding: request bodies are JSON objects whose keys match
// record fields without regard to letter case (an exact match wins);
// unknown keys are ignored and null counts as absent. A value of the wrong
// type fails the binding with a text naming the field: a fraction or an
// exponent where an integer is expected, an integer beyond its type, a
// non-object where an object or a record is expected. Plain functions,
// safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "restframe/router/request.h"

namespace orvalis::router {

// The body parsed as one JSON object (nesting bounded).
base::Result<base::Json> ParseJsonBody(const Request& request);

// The member for a field name: the exact name, else the first member whose
// name equals it ignoring case; null when absent.
const base::Json* FindField(const base::Json& object, std::string_view name);

// Binds `object[name]` into `out`; an absent or null member leaves `out` as
// it was. Supported: bool, std::int64_t, int, double, std::string,
// std::vector<std::string>, base::Json (any value) and std::optional of them.
template <typename T>
base::Status BindField(const base::Json& object, std::string_view name, T& out);

// Binds a member that must be a JSON object (a string, number, list or
// boolean fails); absent or null leaves `out` unset.
base::Status BindObjectField(const base::Json& object, std::string_view name, std::optional<base::Json>& out);

// The raw text of the member that FindField picks (exact name, last one of
// repeated names; else the first name in byte order that equals it ignoring
// case), exactly as it stands in `body`: white space inside, key order and
// escapes kept. `body` must be the text ParseJsonBody accepted. Absent gives
// nullopt; a null member gives "null".
std::optional<std::string_view> RawField(std::string_view body, std::string_view name);

// Collects the first binding error of a series of fields:
//   JsonBinder b(obj); b.Field("email", rec.email).Field("age", rec.age);
//   if (!b.status()) ...
class JsonBinder {
 public:
  explicit JsonBinder(const base::Json& object) : object_(object) {}
  template <typename T>
  JsonBinder& Field(std::string_view name, T& out) {
    if (status_) status_ = BindField(object_, name, out);
    return *this;
  }
  JsonBinder& Object(std::string_view name, std::optional<base::Json>& out) {
    if (status_) status_ = BindObjectField(object_, name, out);
    return *this;
  }
  // A list of records: each element must be an object and is bound by
  // `bind(JsonBinder&, T&)`; absent or null leaves `out` unset, a member
  // that is no list (or an element that is no object) fails.
  template <typename T, typename BindElement>
  JsonBinder& List(std::string_view name, std::optional<std::vector<T>>& out, BindElement bind) {
    if (!status_) return *this;
    const base::Json* v = FindField(object_, name);
    if (v == nullptr || v->is_null()) return *this;
    if (!v->is_array()) {
      status_ = ListError(*v, name, false);
      return *this;
    }
    std::vector<T> items;
    items.reserve(v->size());
    for (const auto& element : *v) {
      if (!element.is_object()) {
        status_ = ListError(element, name, true);
        return *this;
      }
      T item{};
      JsonBinder inner(element);
      bind(inner, item);
      if (!inner.status()) {
        status_ = inner.status();
        return *this;
      }
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return *this;
  }
  const base::Status& status() const { return status_; }

 private:
  static base::Status ListError(const base::Json& v, std::string_view name, bool element);
  const base::Json& object_;
  base::Status status_;
};

extern template base::Status BindField(const base::Json&, std::string_view, bool&);
extern template base::Status BindField(const base::Json&, std::string_view, std::int64_t&);
extern template base::Status BindField(const base::Json&, std::string_view, int&);
extern template base::Status BindField(const base::Json&, std::string_view, double&);
extern template base::Status BindField(const base::Json&, std::string_view, std::string&);
extern template base::Status BindField(const base::Json&, std::string_view, std::vector<std::string>&);
extern template base::Status BindField(const base::Json&, std::string_view, base::Json&);
extern template base::Status BindField(const base::Json&, std::string_view, std::optional<bool>&);
extern template base::Status BindField(const base::Json&, std::string_view, std::optional<std::int64_t>&);
extern template base::Status BindField(const base::Json&, std::string_view, std::optional<int>&);
extern template base::Status BindField(const base::Json&, std::string_view, std::optional<double>&);
extern template base::Status BindField(const base::Json&, std::string_view, std::optional<std::string>&);

}  // namespace orvalis::router
