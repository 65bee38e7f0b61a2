// The rows one SQL, one shell and one web-task run leave in the store,
// through the real runner, executor and recorder, compared column by column
// with rows recorded by an earlier build (testdata/recorded_runs.json):
// how the store commits must not change what it stores. Times, the run
// identifiers, the peer's port and the data directory vary between runs and
// are masked. ORVALIS_WRITE_GOLDEN=1 rewrites the file.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/db/db_testing.h"
#include "internal/db/gen.h"
#include "internal/jobrun/runner.h"
#include "internal/jobrun/test_fixture.h"
#include "internal/log/log_capture.h"
#include "internal/progress/progress.h"
#include "internal/webtaskrun/testserver.h"

namespace orvalis::jobrun {
namespace {

using namespace std::chrono_literals;

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not replaced again: "a" to "aa" turns "aba" into "aabaa" and stops. An empty search text
  // leaves the input as it is instead of looping.
  for (std::size_t at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string GoldenPath() {
  return std::string(ORVALIS_JOBRUN_TESTDATA) + "/recorded_runs.json";
}

class RecordedRows : public ::testing::Test {
 protected:
  // The helpers below and the runner in RunOnce() all work on db::Q, so the scratch pool has to be
  // the default before a test body starts.
  void SetUp() override { db::SetDefault(store_.pool_ptr()); }

  std::int64_t AddAction(const std::string& type) {
    db::models::Action action;
    action.Name = type + " action";
    action.Dialect = type == "database" ? "sqlite" : "generic";
    action.ActionType = type;
    action.Enabled = true;
    EXPECT_TRUE(db::Q.Action.Create(action));
    return *action.ID;
  }

  std::int64_t SqlJob() {
    db::models::DbConnection conn;
    conn.Name = "scratch";
    conn.Driver = "sqlite";
    conn.Dsn = store_.dir() + "/target.db";
    // Leaves an empty file at the path the connection names, which SQLite accepts as a database
    // without tables.
    std::ofstream(*conn.Dsn).flush();
    conn.AutoCheckEnabled = 0;
    conn.AutoCheckIntervalSeconds = 3600;
    conn.Enabled = true;
    EXPECT_TRUE(db::Q.DbConnection.Create(conn));
    std::int64_t action = AddAction("database");
    int order = 1;
    // Each statement needs the one before it: the table, then two rows in it, then a query that
    // returns them.
    for (const char* sql : {"CREATE TABLE t (x INTEGER)", "INSERT INTO t VALUES (1), (2)", "SELECT x FROM t"}) {
      db::models::ActionStep step;
      step.ActionID = action;
      step.StepOrder = order;
      // StepOrder has already been read when order moves on here, so the first step gets order 1
      // and the name "sql 1".
      step.Name = "sql " + std::to_string(order++);
      step.SqlText = sql;
      step.OnFailure = "exit";
      EXPECT_TRUE(db::Q.ActionStep.Create(step));
    }
    return testing::AddJob(db::Q, "sql job", [&](db::models::Job& job) {
      job.ActionID = action;
      job.ConnectionID = *conn.ID;
      job.ScheduleJSON = base::Json::object();
    });
  }

  std::int64_t ShellJob() {
    db::models::ShellConnection conn;
    conn.Name = "local";
    conn.Mode = "localhost";
    conn.AutoCheckEnabled = 0;
    conn.Enabled = true;
    EXPECT_TRUE(db::Q.ShellConnection.Create(conn));
    std::int64_t action = AddAction("shell");
    db::models::ShellActionStep step;
    step.ActionID = action;
    step.StepOrder = 1;
    step.Name = "echo";
    step.RunMode = "command";
    // Puts different text on each stream, so output stored under the wrong one would show up in
    // the comparison.
    step.Command = "echo hello; echo oops >&2";
    step.ShellPath = "/bin/sh";
    step.OutputCaptureMaxBytes = 65536;
    step.OutputTruncation = "tail";
    step.TimeoutSeconds = 30;
    step.Expectation = base::Json{{"kind", "exitCodeEquals"}, {"value", 0}};
    step.OnFailure = "exit";
    EXPECT_TRUE(db::Q.ShellActionStep.Create(step));
    return testing::AddJob(db::Q, "shell job", [&](db::models::Job& job) {
      job.ActionID = action;
      job.TargetKind = "shell";
      // Clears any SQL connection the job got before this callback, so the shell connection is the
      // one it names.
      job.ConnectionID.reset();
      job.ShellConnectionID = *conn.ID;
    });
  }

  std::int64_t WebTaskJob() {
    db::models::WebtaskConnection conn;
    conn.Name = "peer";
    conn.BaseURL = server_.URL();
    conn.AuthType = "none";
    conn.AutoCheckEnabled = 0;
    conn.AutoCheckIntervalSeconds = 0;
    conn.Enabled = true;
    EXPECT_TRUE(db::Q.WebtaskConnection.Create(conn));
    std::int64_t action = AddAction("webtask");
    db::models::WebtaskActionStep step;
    step.ActionID = action;
    step.StepOrder = 1;
    step.Name = "get json";
    step.Method = "GET";
    step.URL = "/json";
    step.Headers = base::Json{{"Accept", "application/json"}};
    step.Expectation = base::Json{{"kind", "statusCode"}, {"value", 200}};
    EXPECT_TRUE(db::Q.WebtaskActionStep.Create(step));
    return testing::AddJob(db::Q, "web job", [&](db::models::Job& job) {
      job.ActionID = action;
      job.TargetKind = "webtask";
      job.ConnectionID.reset();
      job.WebtaskConnectionID = *conn.ID;
    });
  }

  // Runs one job on a runner of its own and returns the run's uid. The loop polls the shared
  // progress store, not the database, until the status is neither queued nor running; it gives up
  // after 1000 polls of 10 ms, about ten seconds, and returns the uid all the same.
  std::string RunOnce(std::int64_t job) {
    JobRunner::Options o;
    o.q = &db::Q;
    o.progress = &progress::Default();
    o.failure_threshold = [] { return std::int64_t{3}; };
    JobRunner runner(std::move(o));
    runner.Start(base::Context::Background(), 1, 100);
    auto id = runner.EnqueueJobRun(job, 7);
    EXPECT_TRUE(id) << id.error().message();
    for (int i = 0; i < 1000; ++i) {
      auto status = progress::Default().GetRunProgress(*id).snapshot.Status;
      if (status != "queued" && status != "running") break;
      std::this_thread::sleep_for(10ms);
    }
    return *id;
  }

  // Every row of the run tables in key order, masked.
  base::OrderedJson Dump(const std::vector<std::string>& uids) {
    base::OrderedJson out = base::OrderedJson::object();
    for (const char* table : {"job_runs", "job_run_steps", "job_run_events", "job_run_shell_io", "job_run_webtask_io"}) {
      // Rows are compared by position later, so they need a fixed order; SELECT * also brings in
      // columns added to a table after the golden file was written.
      auto rows = store_.pool().Query(std::string("SELECT * FROM ") + table + " ORDER BY id");
      EXPECT_TRUE(rows) << table;
      base::OrderedJson list = base::OrderedJson::array();
      for (const auto& row : rows->rows) {
        base::OrderedJson r = base::OrderedJson::object();
        for (std::size_t i = 0; i < rows->columns.size(); ++i) {
          r[rows->columns[i]] = Mask(rows->columns[i], rows->decl_types[i], row[i], uids);
        }
        list.push_back(std::move(r));
      }
      out[table] = std::move(list);
    }
    return out;
  }

  // The order of the checks matters. Null stays null, so a time that was never set still differs
  // from one that was. Declared time types and timing names come before the integer check: an
  // integer 12 in a column ending in "_ms" becomes "<timing>", while an ordinary id or count is
  // compared as it is.
  base::OrderedJson Mask(const std::string& column, const std::string& decl, const db::SqlValue& v,
                         const std::vector<std::string>& uids) {
    if (v.IsNull()) return nullptr;
    std::string type = base::ToLower(decl);
    if (type == "timestamp" || type == "datetime" || type == "date") return "<time>";
    if (IsTiming(column)) return "<timing>";
    if (auto* i = std::get_if<std::int64_t>(&v.variant())) return *i;
    std::string text = v.AsText().value_or("");
    text = ReplaceAll(text, server_.URL(), "http://<peer>");
    // Catches the peer's address where it stands on its own, outside the full URL replaced above.
    text = ReplaceAll(text, "127.0.0.1:" + std::to_string(server_.port()), "<peer>");
    text = ReplaceAll(text, store_.dir(), "<dir>");
    // Each uid becomes its position in the list, such as "<run 0>", so a row that names the wrong
    // run still differs after masking.
    for (std::size_t i = 0; i < uids.size(); ++i) text = ReplaceAll(text, uids[i], "<run " + std::to_string(i) + ">");
    return MaskTimings(text);
  }

  // Used for column names and for keys inside stored JSON. Lowercasing lets an HTTP "Date" header
  // match, and the exact comparison with "date" keeps a key such as "update" unmasked.
  static bool IsTiming(const std::string& name) {
    std::string k = base::ToLower(name);
    return k.find("duration") != std::string::npos || k.find("latency") != std::string::npos ||
           k.find("elapsed") != std::string::npos || k == "date" || k.ends_with("_ms") || k.ends_with("_at");
  }

  // Durations, dates and latencies inside stored JSON differ from run to run.
  static std::string MaskTimings(const std::string& text) {
    // Parses without exceptions. Text that is not JSON, and bare scalars such as "200", come back
    // untouched; objects and arrays are written out again after masking, so their original spacing
    // is not part of the comparison.
    auto doc = base::OrderedJson::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_structured()) return text;
    MaskTimingKeys(doc);
    return base::DumpJson(doc);
  }
  static void MaskTimingKeys(base::OrderedJson& doc) {
    if (doc.is_array()) {
      for (auto& v : doc) MaskTimingKeys(v);
      return;
    }
    if (!doc.is_object()) return;
    for (auto& [key, value] : doc.items()) {
      // Only a scalar is replaced. An object or array under a timing key is walked instead, so its
      // shape and its other values are still compared.
      if (IsTiming(key) && !value.is_structured()) value = "<timing>";
      else MaskTimingKeys(value);
    }
  }

  // Declared first, so it is built before the store and the server and destroyed after them.
  log::CaptureLog quiet_{log::Level::kError};
  db::testing::ScratchStore store_;
  webtaskrun::TestServer server_;
};

TEST_F(RecordedRows, SqlShellAndWebTaskRunsStoreTheRowsTheyStoredBefore) {
  std::vector<std::string> uids;
  // The order of these runs decides both the row ids and the "<run N>" numbers, so changing it
  // means writing the golden file again.
  uids.push_back(RunOnce(SqlJob()));
  uids.push_back(RunOnce(ShellJob()));
  uids.push_back(RunOnce(WebTaskJob()));
  base::OrderedJson got = Dump(uids);

  // Output that is not valid UTF-8 is written with replacement characters, where the default
  // handler would throw. The test then reports itself as skipped, so that a rewrite does not count
  // as a passed comparison.
  if (std::getenv("ORVALIS_WRITE_GOLDEN") != nullptr) {
    std::filesystem::create_directories(std::filesystem::path(GoldenPath()).parent_path());
    std::ofstream(GoldenPath()) << got.dump(2, ' ', false, base::OrderedJson::error_handler_t::replace) << "\n";
    GTEST_SKIP() << "wrote " << GoldenPath();
  }
  std::ifstream in(GoldenPath());
  ASSERT_TRUE(in) << GoldenPath();
  base::OrderedJson want = base::OrderedJson::parse(in);
  // Walks the recorded document, so the tables it names are the ones compared. The row count is
  // asserted before any row is indexed.
  for (const auto& [table, rows] : want.items()) {
    ASSERT_TRUE(got.contains(table)) << table;
    ASSERT_EQ(got[table].size(), rows.size()) << table;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      for (const auto& [column, value] : rows[r].items()) {
        EXPECT_EQ(got[table][r][column], value) << table << " row " << r << " column " << column;
      }
      // The loop above visits recorded columns only; comparing the sizes catches a column that
      // exists only in the new rows.
      EXPECT_EQ(got[table][r].size(), rows[r].size()) << table << " row " << r;
    }
  }
}

}  // namespace
}  // namespace orvalis::jobrun
