#include "internal/base/json.h"

namespace orvalis::base {

namespace {

// True when some value or container sits inside more than `max_depth`
// containers. A scan of the brackets outside texts: the library's parse
// callback would do the same check but makes the parser rescan each parent
// at every object end, which turns many small objects quadratic.
bool TooDeep(std::string_view text, int max_depth) {
  int open = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      case ',':
      case ':':
        continue;
      case ']':
      case '}':
        if (open > 0) --open;
        continue;
      default:
        break;
    }
    if (open > max_depth) return true;
    if (c == '[' || c == '{') {
      ++open;
    } else if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    }
  }
  return false;
}

template <typename J>
Result<J> Parse(std::string_view text, int max_depth) {
  if (TooDeep(text, max_depth)) return Fail(Errorf("json nesting deeper than {}", max_depth));
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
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
