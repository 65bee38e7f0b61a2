#pragma once
// The "{{ name }}" template references of SQL text that is checked but never
// run: finding them and writing the variables' values in. SQL that runs gets
// its values as bind arguments instead (BindParams). Pure functions; callable
// from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "pkg/sqlutil/sqlutil.h"

namespace orvalis::sqlutil {

// The names of the references in `sql`, each once, in order of first
// appearance. A reference is "{{", optional white space (blank, tab, line
// feed, form feed, carriage return), an ASCII letter or "_" followed by
// letters, digits and "_", optional white space, "}}"; "${name}" is not one.
std::vector<std::string> TemplateReferenceNames(std::string_view sql);

// `sql` trimmed, with every reference replaced by the text form of its
// variable's value ("<nil>" for null and for a name it does not hold).
// Written values are not scanned again.
std::string ResolveSQLTemplateVariables(std::string_view sql, const Vars& variables);

}  // namespace orvalis::sqlutil
