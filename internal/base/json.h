#pragma once
// The one way to write and read JSON. Dumping never throws on invalid UTF-8
// (bad bytes become U+FFFD); parsing bounds nesting and returns an Error
// instead of throwing.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace orvalis::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr int kMaxJsonDepth = 256;

// Compact JSON text.
std::string DumpJson(const Json& value);
std::string DumpJson(const OrderedJson& value);

Result<Json> ParseJson(std::string_view text, int max_depth = kMaxJsonDepth);
Result<OrderedJson> ParseOrderedJson(std::string_view text, int max_depth = kMaxJsonDepth);

}  // namespace orvalis::base
