#pragma once
// JSON request binding: request bodies are JSON objects whose keys match
// record fields without regard to letter case (an exact match wins);
// unknown keys are ignored and null counts as absent. A value of the wrong
// type fails the binding with a text naming the field. Plain functions,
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
  const base::Status& status() const { return status_; }

 private:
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
