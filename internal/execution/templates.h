#pragma once
// Variable references in texts: "${name}" and "{{name}}", the name trimmed
// of white space and compared exactly. substituteVars writes values in
// their default text form into shell commands, URLs, headers, bodies and
// expected values (SQL that is only checked has sqlutil's template resolver).
// Pure functions; callable from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/execution/values.h"

namespace orvalis::execution {

// One step of the left-to-right reference scan from `from`: the earlier of
// "${" and "{{" opens; "${" closes at the first "}" after it, "{{" at the
// first "}}". The same scan serves bind-parameter rewriting.
struct ReferenceScan {
  enum class Kind { kNone, kReference, kUnclosed };
  Kind kind = Kind::kNone;
  std::size_t begin = 0;   // the opener's position
  std::size_t end = 0;     // past the closer, or past the opener when unclosed
  std::string_view name;   // trimmed, for kReference
};
ReferenceScan FindReference(std::string_view text, std::size_t from);

// Each reference to a variable in `vars` becomes the value's text form;
// unknown names and unclosed openers stay as written, written values are not
// scanned again. A null `vars` (no map at all) returns the text unchanged.
std::string substituteVars(std::string_view text, const Vars* vars);

}  // namespace orvalis::execution
