#pragma once
// The syntax check of the action editor: is this SQL text valid in this
// dialect? Template references ("{{ name }}") must all have a variable and
// are replaced by the values first. Nothing is logged or stored. Safe to call
// from any number of threads.

#include <string>
#include <string_view>

#include "internal/sqlsyntax/template_vars.h"

namespace orvalis::sqlsyntax {

struct SqlValidation {
  bool ok = true;
  std::string message;  // empty when ok
};

// Dialects: "postgres" and "generic" (PostgreSQL grammar), "mysql", "sqlite",
// "tsql", compared exactly.
SqlValidation ValidateSQL(std::string_view dialect, std::string_view sql, const TemplateVariables& variables);

}  // namespace orvalis::sqlsyntax
