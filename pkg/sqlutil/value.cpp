/*
 * Converts a Value from and to JSON. The two directions are not mirror images: integers, byte
 * strings and time stamps have a JSON form, but FromJson reads that back as a double or as text.
 */
#include "pkg/sqlutil/value.h"

#include "internal/base/time_text.h"

namespace orvalis::sqlutil {

Value Value::FromJson(const base::Json& j) {
  switch (j.type()) {
    case base::Json::value_t::null:
    case base::Json::value_t::discarded:
      return Value();
    case base::Json::value_t::boolean:
      return Value(j.get<bool>());
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned:
    case base::Json::value_t::number_float:
      // Integers go through double too, so those beyond 2^53 may be rounded: 9007199254740993
      // becomes 9007199254740992.
      return Value(j.get<double>());
    case base::Json::value_t::string:
      return Value(j.get<std::string>());
    case base::Json::value_t::binary:
      return Value(Bytes{std::string(j.get_binary().begin(), j.get_binary().end())});
    case base::Json::value_t::array:
    case base::Json::value_t::object: {
      Value v;
      // Set directly, as no constructor takes JSON; this keeps the variant's JSON alternative to
      // arrays and objects.
      v.v_ = j;
      return v;
    }
  }
  return Value();
}

base::Json Value::ToJson() const {
  struct Visitor {
    base::Json operator()(std::monostate) const { return nullptr; }
    base::Json operator()(bool b) const { return b; }
    base::Json operator()(std::int64_t i) const { return i; }
    base::Json operator()(double d) const { return d; }
    base::Json operator()(const std::string& s) const { return s; }
    base::Json operator()(const Bytes& b) const { return Base64Encode(b.data); }
    // Only the point in time is passed on; utc_offset_seconds does not reach the JSON text.
    base::Json operator()(const Timestamp& t) const { return base::FormatRFC3339(t.time); }
    base::Json operator()(const base::Json& j) const { return j; }
  };
  return std::visit(Visitor{}, v_);
}


}  // namespace orvalis::sqlutil
