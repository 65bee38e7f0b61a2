#include "internal/base/json.h"

namespace orvalis::base {

namespace {

template <typename J>
Result<J> Parse(std::string_view text, int max_depth) {
  bool too_deep = false;
  typename J::parser_callback_t depth_guard = [&](int depth, typename J::parse_event_t, J&) {
    if (depth > max_depth) too_deep = true;
    return !too_deep;
  };
  try {
    J value = J::parse(text.begin(), text.end(), depth_guard);
    if (too_deep) return Fail(Errorf("json nesting deeper than {}", max_depth));
    return value;
  } catch (const std::exception& e) {
    if (too_deep) return Fail(Errorf("json nesting deeper than {}", max_depth));
    return Fail(std::string(e.what()));
  }
}

}  // namespace

std::string DumpJson(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string DumpJson(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<Json> ParseJson(std::string_view text, int max_depth) { return Parse<Json>(text, max_depth); }

Result<OrderedJson> ParseOrderedJson(std::string_view text, int max_depth) {
  return Parse<OrderedJson>(text, max_depth);
}

}  // namespace orvalis::base
