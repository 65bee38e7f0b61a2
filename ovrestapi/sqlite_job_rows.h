#pragma once
// For tests: the stored rows a job on an SQLite file needs (the connection
// "scratch" and the action "load" with three SQL steps that create a table,
// insert two rows and read them back) and the body that creates the job
// through POST /jobs. Header only, so the tests of the running executable
// can use it too.

#include <cstdint>
#include <fstream>
#include <string>

#include "internal/base/error.h"
#include "internal/db/gen.h"

namespace orvalis::ovrestapi::testing {

struct SqliteJobRows {
  std::int64_t connection_id = 0;
  std::int64_t action_id = 0;

  // POST /jobs body of a job that runs on demand.
  std::string JobBody() const {
    return R"({"name":"load","action_id":)" + std::to_string(action_id) + R"(,"connection_id":)" +
           std::to_string(connection_id) + R"(,"schedule":{"kind":"manual"}})";
  }
};

inline constexpr const char* kSqliteJobSteps[] = {"CREATE TABLE t (x INTEGER)", "INSERT INTO t VALUES (1), (2)",
                                                  "SELECT x FROM t"};

// Creates the empty target file and the rows on `q`.
inline base::Result<SqliteJobRows> AddSqliteJobRows(const db::Query& q, const std::string& target_file) {
  std::ofstream(target_file).flush();
  db::models::DbConnection conn;
  conn.Name = "scratch";
  conn.Driver = "sqlite";
  conn.Dsn = target_file;
  conn.AutoCheckEnabled = 0;
  conn.AutoCheckIntervalSeconds = 3600;
  conn.Enabled = true;
  if (auto r = q.DbConnection.Create(conn); !r) return base::Fail(r.error());
  db::models::Action action;
  action.Name = "load";
  action.Dialect = "sqlite";
  action.ActionType = "database";
  action.Enabled = true;
  if (auto r = q.Action.Create(action); !r) return base::Fail(r.error());
  int order = 1;
  for (const char* sql : kSqliteJobSteps) {
    db::models::ActionStep step;
    step.ActionID = *action.ID;
    step.StepOrder = order;
    step.Name = "step " + std::to_string(order++);
    step.SqlText = sql;
    step.OnFailure = "exit";
    if (auto r = q.ActionStep.Create(step); !r) return base::Fail(r.error());
  }
  return SqliteJobRows{*conn.ID, *action.ID};
}

}  // namespace orvalis::ovrestapi::testing
