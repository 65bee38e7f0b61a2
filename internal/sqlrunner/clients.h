#pragma once
// The native clients behind OpenClient (client.h); for the runners and the
// tests of this folder only.

#include <memory>
#include <string>
#include <string_view>

#include "internal/sqlrunner/client.h"

namespace orvalis::sqlrunner {

// The path that the sqlite file check looks at for a data source name.
std::string SqliteCheckedPath(std::string_view dsn);

Result<std::unique_ptr<Client>> OpenSqliteClient(const std::string& dsn);
Result<std::unique_ptr<Client>> OpenPostgresClient(const std::string& dsn);
Result<std::unique_ptr<Client>> OpenMySQLClient(const std::string& dsn);
// `conn_str` is a complete ODBC connection string; `kind` names the database
// kind in errors ("sqlserver", "oracle", "snowflake").
Result<std::unique_ptr<Client>> OpenOdbcClient(std::string kind, std::string conn_str);

}  // namespace orvalis::sqlrunner
