/*
 * Runs the checks in a fixed order that decides which message wins: blank text passes, then a
 * missing variable is reported, then an unknown dialect, and last the grammar's own error. Error
 * positions refer to the trimmed text with values filled in.
 */
#include "internal/sqlsyntax/validate_sql.h"

#include <optional>

#include "internal/base/text.h"
#include "internal/sqlsyntax/checks.h"

namespace orvalis::sqlsyntax {

namespace {

using Check = std::optional<std::string> (*)(std::string_view);

Check checkFor(std::string_view dialect) {
  if (dialect == "postgres" || dialect == "generic") return &checkPostgres;
  if (dialect == "mysql") return &checkMySQL;
  if (dialect == "sqlite") return &checkSQLite;
  if (dialect == "tsql") return &checkTSQL;
  return nullptr;
}

}  // namespace

SqlValidation ValidateSQL(std::string_view dialect, std::string_view sql, const TemplateVariables& variables) {
  std::string_view text = base::TrimSpace(sql);
  if (text.empty()) return {};

  const auto names = TemplateReferenceNames(text);
  for (const auto& name : names) {
    if (!variables.contains(name)) {
      return {false, "template variable " + base::Quote(name) + " is defined in SQL but not provided"};
    }
  }

  Check check = checkFor(dialect);
  if (check == nullptr) return {false, "unsupported dialect"};
  // The resolved string is a temporary that lives until the check returns, long enough for the
  // view passed to it.
  std::optional<std::string> error =
      names.empty() ? check(text) : check(ResolveSQLTemplateVariables(text, variables));
  if (error) return {false, std::move(*error)};
  return {};
}

}  // namespace orvalis::sqlsyntax
