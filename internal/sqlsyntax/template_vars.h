#pragma once
// The template variables of SQL text that is checked but never run; the
// references and their resolution are sqlutil's, shared with the engine.

#include "pkg/sqlutil/sql_template.h"

namespace orvalis::sqlsyntax {

// Variable name to value, as a request sends them (numbers from JSON as
// doubles, see sqlutil::Value::FromJson).
using TemplateVariables = sqlutil::Vars;

using sqlutil::ResolveSQLTemplateVariables;
using sqlutil::TemplateReferenceNames;

}  // namespace orvalis::sqlsyntax
