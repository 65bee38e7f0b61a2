#include "internal/sqlrunner/client.h"

#include <mutex>

#include <fmt/core.h>

#include "internal/sqlrunner/clients.h"
#include "internal/sqlrunner/odbc_dsn.h"

namespace orvalis::sqlrunner {

namespace {

std::mutex store_path_lock;
std::string& StorePathSlot() {
  static auto* path = new std::string();
  return *path;
}

}  // namespace

void SetStorePath(std::string path) {
  std::lock_guard lock(store_path_lock);
  StorePathSlot() = std::move(path);
}

std::string StorePath() {
  std::lock_guard lock(store_path_lock);
  return StorePathSlot();
}

Result<std::unique_ptr<Client>> OpenClient(std::string_view driver, const std::string& dsn) {
  if (driver == "postgres") return OpenPostgresClient(dsn);
  if (driver == "mysql") return OpenMySQLClient(dsn);
  if (driver == "sqlite") return OpenSqliteClient(dsn);
  if (driver == "sqlserver") {
    auto cs = SqlServerConnectionString(dsn);
    if (!cs) return base::Fail(cs.error());
    return OpenOdbcClient("sqlserver", *cs);
  }
  if (driver == "oracle") {
    auto cs = OracleConnectionString(dsn);
    if (!cs) return base::Fail(cs.error());
    return OpenOdbcClient("oracle", *cs);
  }
  if (driver == "snowflake") {
    auto cs = SnowflakeConnectionString(dsn);
    if (!cs) return base::Fail(cs.error());
    return OpenOdbcClient("snowflake", *cs);
  }
  return base::Fail(fmt::format("unsupported driver: {}", driver));
}

}  // namespace orvalis::sqlrunner
