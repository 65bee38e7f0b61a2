#pragma once
// Driver names, data source names and bind placeholders: what turns a
// database connection's stored driver and address, and a step's SQL text with
// variable references, into what a database client needs. Pure functions;
// callable from any thread.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "pkg/sqlutil/value.h"

namespace orvalis::sqlutil {

// One canonical name per database kind ("postgres", "mysql", "sqlserver",
// "oracle", "sqlite", "snowflake"); any other text comes back lower-cased.
std::string NormalizeDriver(std::string_view driver);

// Rewrites mysql://, mariadb:// and snowflake:// URLs into the clients' own
// forms; anything else, or a URL that does not parse, comes back unchanged.
std::string NormalizeDSN(std::string_view driver, std::string_view dsn);

// The bind placeholder of the driver for argument `index` (from 1).
std::string Placeholder(std::string_view driver, int index);

using Vars = std::map<std::string, Value, std::less<>>;

struct BoundStatement {
  std::string sql;
  std::vector<Value> args;
};

// Replaces every ${name} and {{name}} by the driver's next placeholder and
// collects the variables' values in placeholder order, so no value becomes
// part of the SQL text. Fails with "unclosed var placeholder" or
// "missing variable: <name>".
base::Result<BoundStatement> BindParams(std::string_view driver, std::string_view sql_text, const Vars& vars);

}  // namespace orvalis::sqlutil
