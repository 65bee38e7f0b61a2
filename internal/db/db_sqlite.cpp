#include "internal/db/db_sqlite.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "internal/db/gen.h"
#include "internal/log/log.h"

namespace orvalis::db {

std::shared_ptr<Pool> DB;

base::Result<std::shared_ptr<Pool>> OpenStore(const std::string& path) {
  if (path.empty()) return base::Fail("dbPath is empty");
  auto pool = Pool::Open(path);
  if (auto ping = pool->Ping(); !ping) return base::Fail(ping.error());
  return pool;
}

namespace {
[[noreturn]] void ExitFailure() {
  std::fflush(stdout);
  _exit(1);
}
}  // namespace

void DbInit(const std::string& path) {
  log::Info("Connecting to sqlite database", {{"path", path}});
  if (path.empty()) {
    log::Error("dbPath is empty");
    ExitFailure();
  }
  auto pool = Pool::Open(path);
  if (auto ping = pool->Ping(); !ping) {
    log::Error("Unable to ping database: ", {{"error", ping.error()}});
    ExitFailure();
  }
  log::Info("SQLite database connection established");
  SetDefault(pool);
  DB = pool;
  log::Debug("Typed query objects for SQLite initialised");
}

}  // namespace orvalis::db
