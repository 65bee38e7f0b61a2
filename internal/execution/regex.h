#pragma once
// Regular expressions for captures and expectations: RE2 syntax, UTF-8,
// leftmost-first matching. A compiled pattern may be shared between threads.

#include <memory>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace re2 {
class RE2;
}

namespace orvalis::execution {

class Regex {
 public:
  // Fails with the compiler's message ("missing ]: [abc").
  static base::Result<Regex> Compile(std::string_view pattern);

  int NumberOfGroups() const;

  // The first match: element 0 the whole match, then each capturing group
  // (empty when the group took no part). False when nothing matches.
  bool FirstMatch(std::string_view text, std::vector<std::string_view>& groups) const;

 private:
  explicit Regex(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace orvalis::execution
