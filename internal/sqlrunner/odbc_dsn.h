#pragma once
// Connection strings for the databases served through unixODBC, from the
// data source name forms the connections accept:
//   sqlserver  sqlserver://user:password@host[:port][/instance]?database=db&encrypt=true
//              or "server=host[,port];user id=..;password=..;database=.." (key by key)
//   oracle     oracle://user:password@host:port/service
//   snowflake  user:password@account[.region]/database/schema?warehouse=..&role=..
// and, for all three, an ODBC connection string naming its Driver= or DSN=,
// passed on as written. Pure functions.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvalis::sqlrunner {

// The ODBC driver names the translations use; the operator registers the
// makers' drivers under these names in odbcinst.ini.
inline constexpr std::string_view kSqlServerOdbcDriver = "FreeTDS";
inline constexpr std::string_view kOracleOdbcDriver = "Oracle";
inline constexpr std::string_view kSnowflakeOdbcDriver = "SnowflakeDSIIDriver";

// True when `dsn` is an ODBC connection string with a Driver= or DSN= key.
bool IsOdbcConnectionString(std::string_view dsn);
// The value of the Driver= key of a connection string ("" when none).
std::string OdbcDriverName(std::string_view conn_str);
// key=value for a connection string, the value in braces when it needs them.
std::string OdbcAttr(std::string_view key, std::string_view value);

base::Result<std::string> SqlServerConnectionString(std::string_view dsn,
                                                    std::string_view driver = kSqlServerOdbcDriver);
base::Result<std::string> OracleConnectionString(std::string_view dsn, std::string_view driver = kOracleOdbcDriver);
base::Result<std::string> SnowflakeConnectionString(std::string_view dsn,
                                                    std::string_view driver = kSnowflakeOdbcDriver);

}  // namespace orvalis::sqlrunner
