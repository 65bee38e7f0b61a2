#pragma once
// The "{{ name }}" template references of SQL text that is checked but never
// run: finding them and writing the variables' values in. SQL that runs gets
// its values as bind arguments instead. Pure functions, safe on any thread.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"

namespace orvalis::sqlsyntax {

// Variable name to value, as a request sends them.
using TemplateVariables = std::map<std::string, base::Json, std::less<>>;

// The names of the references in `sql`, each once, in order of first
// appearance. A name is an ASCII letter or "_" followed by letters, digits
// and "_"; "${name}" is not a reference here.
std::vector<std::string> TemplateReferenceNames(std::string_view sql);

// `sql` trimmed, with every reference replaced by the text form of its
// variable's value ("<nil>" for null and for a name it does not hold).
std::string ResolveSQLTemplateVariables(std::string_view sql, const TemplateVariables& variables);

}  // namespace orvalis::sqlsyntax
