/*
 * Wraps RE2: a pattern is compiled once into a shared immutable object, and matches come back as
 * views into the searched text, which must outlive them.
 */
#include "internal/execution/regex.h"

#include <re2/re2.h>

namespace orvalis::execution {

base::Result<Regex> Regex::Compile(std::string_view pattern) {
  RE2::Options options;
  // A bad pattern is the operator's input: reported in the step, not logged.
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return base::Fail(re->error());
  return Regex(std::move(re));
}

int Regex::NumberOfGroups() const { return re_->NumberOfCapturingGroups(); }

bool Regex::FirstMatch(std::string_view text, std::vector<std::string_view>& groups) const {
  // One extra slot holds the whole match: "a(b)" needs two.
  std::size_t n = static_cast<std::size_t>(re_->NumberOfCapturingGroups()) + 1;
  std::vector<re2::StringPiece> pieces(n);
  if (!re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, pieces.data(),
                  static_cast<int>(n))) {
    return false;
  }
  // Reached only on a match, so a failed search leaves the caller's `groups` as it was.
  groups.clear();
  for (const auto& p : pieces) groups.emplace_back(p.data() == nullptr ? std::string_view() : std::string_view(p.data(), p.size()));
  return true;
}

}  // namespace orvalis::execution
