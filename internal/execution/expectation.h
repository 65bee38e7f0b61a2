#pragma once
// The verdict of an expectation: whether it held, the message that explains
// a failure, and the `expect_*` entries that describe what was compared
// (the step loops merge them into the step's fields). An empty meta map
// means the rule yields none.

#include <map>
#include <string>

#include "internal/execution/values.h"

namespace orvalis::execution {

using Meta = std::map<std::string, Value>;

struct ExpectationOutcome {
  bool ok = true;
  std::string message;
  Meta meta;
};

}  // namespace orvalis::execution
