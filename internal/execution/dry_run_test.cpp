// Dry runs against real targets: SQLite files and the PostgreSQL test
// service, local shell processes, and the loopback HTTP test server. Every
// test also checks that nothing reached the scratch store or the progress
// store.

#include "internal/execution/dry_run.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include "internal/agentmux/fake_conn.h"
#include "internal/db/db_testing.h"
#include "internal/execution/executor.h"
#include "internal/log/log_capture.h"
#include "internal/progress/progress.h"
#include "internal/secret/secret.h"
#include "internal/testutil/testutil.h"
#include "internal/webtaskrun/agent_runner.h"
#include "internal/webtaskrun/testserver.h"

namespace orvalis::execution {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::Json;
using db::models::ActionStep;
using db::models::ShellActionStep;
using db::models::WebtaskActionStep;

// Throws on text that does not parse, so a mistyped literal ends the test with the parser's
// message instead of passing on as an empty value.
Json J(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) throw std::runtime_error("test json: " + j.error().message());
  return *j;
}

// Makes the stored form of a secret or address, which the dry run has to decrypt again. It works
// with the master key given to secret::Setup, so derived fixtures run the base SetUp before they
// call this.
std::string Enc(std::string_view plain) {
  auto e = secret::Encrypt(plain);
  if (!e) throw std::runtime_error("encrypt: " + e.error().message());
  return *e;
}

// Counts every report and live event; a dry run must cause none.
class CountingRecorder : public progress::Recorder {
 public:
  void RLOnRunQueued(std::int64_t, const std::string&, std::int64_t, const std::string&) override { ++calls; }
  void RLOnRunStarted(std::int64_t, const std::string&) override { ++calls; }
  void RLOnStepStarted(std::int64_t, const std::string&, int, const std::string&) override { ++calls; }
  void RLOnStepFinished(std::int64_t, const std::string&, int, const std::string&, const std::string&,
                        const std::string&, const std::optional<Json>&) override {
    ++calls;
  }
  void RLOnRunFinished(std::int64_t, const std::string&, const std::string&, const std::string&) override { ++calls; }
  // The fixture's broadcaster adds to this same counter, so a single zero check covers both
  // reports and live events. Atomic because a dry run may report from a thread other than the
  // test's own, as in the silent agent test, which runs its call through std::async.
  std::atomic<int> calls{0};
};

// Row counts of every table of the store file.
std::map<std::string, std::int64_t> TableCounts(const std::string& path) {
  // Reads through its own read-only connection, so that counting can add nothing to the store it
  // measures. The result is keyed by table name, and SetUp and TearDown compare two such maps
  // whole: a table that appears or vanishes shows up as well as an added or deleted row.
  std::map<std::string, std::int64_t> counts;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, and it must still be closed to free
    // it. Closing a null handle does nothing.
    sqlite3_close(db);
    throw std::runtime_error("open store " + path);
  }
  // The names are gathered in full before the first count, because the same statement variable is
  // used again for the count queries and has to be finalized in between.
  std::vector<std::string> tables;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  for (const auto& t : tables) {
    // Double quotes make the name an identifier, so a table named like an SQL keyword can still be
    // counted.
    std::string sql = "SELECT count(*) FROM \"" + t + "\"";
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) counts[t] = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return counts;
}

// The store, master key, recorder and engine settings of one test; at the
// end the store's tables hold what they held at the start.
class DryRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db::SetDefault(store_.pool_ptr());
    // Needed before a test or derived fixture encrypts a value, and it has to stay the same until
    // the dry run has decrypted that value. TearDown resets it.
    secret::Setup("dry-run-test-master-key");
    progress::Default().SetRecorder(&recorder_);
    progress::Default().SetBroadcaster([this](const std::string&, const Json&) { ++recorder_.calls; });
    // The third number is the cap on rows kept per SQL step; the SQLite StepResults test lowers it
    // to 3. TearDown sets the same three values again, so a test may change them without affecting
    // the next one.
    SetExecutorDefaults(30s, 1, 100);
    // Taken last, so that whatever the set-up itself put into the store belongs to the baseline
    // and is not blamed on the dry run.
    before_ = TableCounts(store_.path());
    // Two empty maps would compare equal in TearDown and prove nothing, so a store without tables
    // stops the test here.
    ASSERT_FALSE(before_.empty());
  }
  void TearDown() override {
    EXPECT_EQ(TableCounts(store_.path()), before_) << "a dry run wrote to the store";
    EXPECT_EQ(recorder_.calls.load(), 0) << "a dry run reported progress";
    // The progress store outlives the fixture but holds a pointer to recorder_ and a lambda that
    // captured this. Both are detached here, before the fixture is destroyed, since a later report
    // would otherwise reach freed memory. The counter has been checked by then.
    progress::Default().SetBroadcaster(nullptr);
    progress::Default().SetRecorder(nullptr);
    SetExecutorDefaults(30s, 1, 100);
    secret::Reset();
  }

  // Ends `cancel` shortly after the step under way has started.
  static std::jthread CancelSoon(base::CancelFunc cancel) {
    // The thread joins when the returned object is destroyed, so the caller must keep it in a
    // named variable until the run is over. If the result were dropped, the caller would wait out
    // the 300 ms on the spot and start its dry run with a context that had already ended. The
    // lambda owns a copy of the cancel function, so it does not depend on the caller's variable.
    return std::jthread([cancel] {
      std::this_thread::sleep_for(300ms);
      cancel();
    });
  }

  testutil::TempDir dir_;
  db::testing::ScratchStore store_;
  CountingRecorder recorder_;
  std::map<std::string, std::int64_t> before_;
};

// --- SQL -----------------------------------------------------------------

ActionStep SqlStep(std::string name, std::string sql, std::optional<std::string> on_failure = std::nullopt) {
  // Time limit, expectation and capture stay unset for the test to fill in. An absent on-failure
  // rule is kept apart from an empty one, because the rule test feeds both to the engine.
  ActionStep s;
  s.Name = std::move(name);
  s.SqlText = std::move(sql);
  s.OnFailure = std::move(on_failure);
  return s;
}

// Joins a connection with the texts that differ between database engines, so one test body can run
// against both targets.
struct SqlTarget {
  db::models::DbConnection conn;
  // What a step's ExecutedCode shows in place of its first bound variable: "?" for SQLite and "$1"
  // for PostgreSQL.
  std::string first_placeholder;
  // A query that outlasts the time limits and cancel delays of the tests, so a step that ends
  // early must have been interrupted.
  std::string long_sql;
};

// Holds what the parameterized and the SQLite-only tests share. It leaves target_ empty; a derived
// SetUp has to fill it before Run is called.
class SqlFixture : public DryRunTest {
 protected:
  SqlTarget SqliteTarget() {
    std::string path = dir_.Join("target.db");
    sqlite3* db = nullptr;
    // Opening and closing creates an empty file, which SQLite takes as a valid empty database. The
    // file has to exist beforehand because the dry run answers a missing one with "not found", as
    // the unusable connection test shows.
    sqlite3_open(path.c_str(), &db);
    sqlite3_close(db);
    SqlTarget t;
    t.conn.Driver = "sqlite";
    t.conn.Dsn = Enc(path);
    t.first_placeholder = "?";
    // The recursion has no LIMIT, so the count never finishes by itself and the step ends when the
    // engine interrupts it.
    t.long_sql = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
    return t;
  }

  DryRunResult<DatabaseStepTestResult> Run(const std::vector<ActionStep>& steps, Vars vars = {},
                                           const Context& ctx = Context::Background()) {
    return TestDatabaseAction(ctx, steps, target_.conn, std::move(vars));
  }

  SqlTarget target_;
};

class SqlDryRunTest : public SqlFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    // Must come first: Enc below needs the master key, and SqliteTarget builds its path in the
    // fixture's temporary directory.
    SqlFixture::SetUp();
    if (GetParam() == "postgres") {
      ORVALIS_REQUIRE_SERVICE(dsn, "ORVALIS_TEST_PG_DSN");
      target_.conn.Driver = "PostgreSQL";  // an alias, in any case
      target_.conn.Dsn = Enc(dsn);
      target_.first_placeholder = "$1";
      // Twenty seconds is longer than the 15 s bound in the time limit test, so a limit that is
      // not applied shows up as a failure there.
      target_.long_sql = "SELECT pg_sleep(20)";
    } else {
      target_ = SqliteTarget();
    }
  }
};

TEST_P(SqlDryRunTest, SessionStateAndCapturesCarryToLaterSteps) {
  // A temporary table can be seen only by the session that made it, so the later steps would fail
  // if each ran on a connection of its own. The values travel like this: which is "eight", so
  // "pick" finds id 8 and captures it as picked; "use" then binds 8 and reads back the name
  // "eight".
  std::vector<ActionStep> steps{
      SqlStep("make", "CREATE TEMP TABLE items (id INTEGER, name TEXT)"),
      SqlStep("fill", "INSERT INTO items VALUES (7, 'seven'), (8, 'eight')"),
      SqlStep("pick", "SELECT id FROM items WHERE name = ${which}"),
      SqlStep("use", "SELECT name FROM items WHERE id = {{ picked }}"),
  };
  steps[2].OutputCapture = J(R"({"picked": {"source": "column", "name": "id"}})");
  auto out = Run(steps, {{"which", Value("eight")}});

  ASSERT_FALSE(out.error) << out.error->message();
  ASSERT_EQ(out.results.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& r = out.results[i];
    EXPECT_EQ(r.Order, static_cast<std::int64_t>(i) + 1);
    EXPECT_EQ(r.Status, "success") << r.Name << ": " << r.ExecutionError;
    EXPECT_TRUE(r.ExpectationOK);
    EXPECT_EQ(r.ExpectationMsg, "ok");
  }
  // The two figures are separate: the INSERT changes two rows but returns none, so RowsAffected is
  // 2 while RowsCount is 0.
  EXPECT_EQ(out.results[1].RowsAffected, 2);
  EXPECT_EQ(out.results[1].RowsCount, 0);

  const auto& pick = out.results[2];
  // The variable's value is bound as an argument and not pasted into the SQL, so the code shows
  // the placeholder and the value appears in ExecutedArgs. Both spellings, ${which} here and {{
  // picked }} in the next step, are bound this way.
  EXPECT_EQ(pick.ExecutedCode, "SELECT id FROM items WHERE name = " + target_.first_placeholder);
  ASSERT_EQ(pick.ExecutedArgs.size(), 1u);
  EXPECT_EQ(TextForm(pick.ExecutedArgs[0]), "eight");
  ASSERT_EQ(pick.CapturedVars.count("picked"), 1u);
  // Compared as text so that the check does not depend on which integer type the driver returns.
  EXPECT_EQ(TextForm(pick.CapturedVars.at("picked")), "8");

  const auto& use = out.results[3];
  EXPECT_EQ(use.ExecutedCode, "SELECT name FROM items WHERE id = " + target_.first_placeholder);
  ASSERT_EQ(use.ExecutedArgs.size(), 1u);
  EXPECT_EQ(TextForm(use.ExecutedArgs[0]), "8");
  EXPECT_EQ(use.RowsCount, 1);
  ASSERT_EQ(use.ResultLines.size(), 1u);
  EXPECT_EQ(TextForm(use.ResultLines[0].at("name")), "eight");
  // CapturedVars lists what the step itself captured. The value of picked that was carried in from
  // the step before does not appear again.
  EXPECT_TRUE(use.CapturedVars.empty());
}

TEST_P(SqlDryRunTest, OnFailureRuleStopsOrContinues) {
  struct Case {
    std::optional<std::string> on_failure;
    std::size_t results;
  };
  // An absent, empty or "exit" rule stops after the failed second step, leaving 2 results; the
  // skipped third step gets no record at all. The rule is matched by exact case: "Exit" is not
  // "exit", so the run goes on to 3 results just as with "continue".
  for (const Case& c : std::vector<Case>{{std::nullopt, 2}, {"", 2}, {"exit", 2}, {"continue", 3}, {"Exit", 3}}) {
    SCOPED_TRACE(c.on_failure.value_or("<absent>"));
    auto out = Run({SqlStep("one", "SELECT 1 AS n"), SqlStep("bad", "SELECT * FROM no_such_table", c.on_failure),
                    SqlStep("three", "SELECT 3 AS n")});
    ASSERT_FALSE(out.error);
    ASSERT_EQ(out.results.size(), c.results);
    EXPECT_EQ(out.results[0].Status, "success");
    const auto& bad = out.results[1];
    EXPECT_EQ(bad.Status, "error");
    EXPECT_FALSE(bad.ExecutionError.empty());
    EXPECT_FALSE(bad.ExpectationOK);
    // When the statement itself fails there is nothing to judge, so the expectation is false with
    // no message and the reason is in ExecutionError.
    EXPECT_EQ(bad.ExpectationMsg, "");
    EXPECT_EQ(bad.RowsCount, 0);
    EXPECT_TRUE(bad.ResultLines.empty());
    if (c.results == 3) {
      EXPECT_EQ(out.results[2].Status, "success");
    }
  }
}

TEST_P(SqlDryRunTest, TimeLimitFailsTheStepAndTheRuleGoesOn) {
  ActionStep slow = SqlStep("slow", target_.long_sql, "continue");
  slow.TimeoutSeconds = 1;
  const auto started = std::chrono::steady_clock::now();
  auto out = Run({slow, SqlStep("after", "SELECT 1 AS n")});
  // The limit is 1 s and the PostgreSQL query sleeps for 20 s, so staying under 15 s proves the
  // interruption while leaving a slow machine plenty of room.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);

  // Running out of time is a failure of the step, not of the call, so error stays unset. The
  // success of "after" also shows that the session can still be used once a statement has been
  // interrupted.
  ASSERT_FALSE(out.error);
  ASSERT_EQ(out.results.size(), 2u);
  EXPECT_EQ(out.results[0].Status, "error");
  EXPECT_FALSE(out.results[0].ExecutionError.empty());
  EXPECT_EQ(out.results[0].RowsCount, 0);
  EXPECT_EQ(out.results[1].Status, "success");
}

TEST_P(SqlDryRunTest, CancelEndsTheDryRunWhateverTheRule) {
  // The second pass uses "continue", which would let the next step run after an ordinary failure.
  // A cancelled request outranks it: the interrupted step is still recorded as an error, "after"
  // is not run, and the call reports the context's own error.
  for (const auto& rule : std::vector<std::optional<std::string>>{std::nullopt, "continue"}) {
    SCOPED_TRACE(rule.value_or("<absent>"));
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    auto canceller = CancelSoon(cancel);
    auto out = Run({SqlStep("slow", target_.long_sql, rule), SqlStep("after", "SELECT 1 AS n")}, {}, ctx);

    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), "context canceled");
    ASSERT_EQ(out.results.size(), 1u);
    EXPECT_EQ(out.results[0].Status, "error");
  }

  // A context that has already ended runs nothing.
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  auto again = Run({SqlStep("one", "SELECT 1 AS n")}, {}, ctx);
  ASSERT_TRUE(again.error);
  EXPECT_TRUE(again.results.empty());
}

INSTANTIATE_TEST_SUITE_P(Targets, SqlDryRunTest, ::testing::Values("sqlite", "postgres"));

class SqliteDryRunTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    target_ = SqliteTarget();
  }
};

TEST_F(SqliteDryRunTest, StepResults) {
  // A case gives one statement, its optional expectation and the record it must produce. The text
  // in error_prefix is looked for anywhere in the error, not just at its start.
  struct Case {
    std::string name;
    std::string sql;
    std::optional<std::string> expectation;
    std::string status;
    std::string executed_code;
    std::int64_t rows_count;
    std::optional<std::int64_t> rows_affected;  // none: whatever the driver reports
    std::size_t lines;
    bool expectation_ok;
    std::string expectation_msg;
    std::string error_prefix;  // empty: no execution error
  };
  // These cases fix which field carries which kind of failure. A reference that cannot be bound
  // leaves ExecutedCode empty. An assert that cannot be evaluated is an execution error, yet the
  // row already read is kept. An expectation that is merely not met leaves ExecutionError empty
  // and explains itself in ExpectationMsg. SQL that starts with a comment is run as a statement,
  // so its SELECT returns no rows.
  const std::vector<Case> cases{
      {"missing variable", "SELECT ${nope}", std::nullopt, "error", "", 0, 0, 0, false, "", "missing variable: nope"},
      {"unclosed reference", "SELECT ${nope", std::nullopt, "error", "", 0, 0, 0, false, "",
       "unclosed var placeholder"},
      {"rows beyond the cap",
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 10) SELECT x FROM c", std::nullopt,
       "success", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 10) SELECT x FROM c", 3, 0, 3,
       true, "ok", ""},
      {"assert that does not parse", "SELECT 1 AS n", R"({"assert": "rows_count >"})", "error", "SELECT 1 AS n", 1,
       0, 1, false, "", "expectation evaluation error: "},
      {"assert that holds", "SELECT 1 AS n", R"({"assert": "rows_count == 1"})", "success", "SELECT 1 AS n", 1, 0, 1,
       true, "ok", ""},
      {"expectation not met", "SELECT 1 AS n WHERE 0", R"({"kind": "rowExists"})", "error", "SELECT 1 AS n WHERE 0",
       0, 0, 0, false, "At least one row was expected, but no rows were returned.", ""},
      {"database error", "SELECT * FROM missing", R"({"kind": "noError"})", "error", "SELECT * FROM missing", 0, 0, 0,
       false, "", "no such table"},
      {"statement", "CREATE TEMP TABLE t (x INTEGER)", std::nullopt, "success", "CREATE TEMP TABLE t (x INTEGER)", 0,
       0, 0, true, "ok", ""},
      {"comment first is a statement", "-- note\nSELECT 1", std::nullopt, "success", "-- note\nSELECT 1", 0, std::nullopt, 0,
       true, "ok", ""},
  };
  // With a cap of 3, the case that generates 10 rows reports 3 in both RowsCount and ResultLines
  // and still succeeds: reaching the cap is not an error.
  SetExecutorDefaults(30s, 1, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActionStep step = SqlStep(c.name, c.sql);
    if (c.expectation) step.Expectation = J(*c.expectation);
    auto out = Run({step});
    ASSERT_FALSE(out.error);
    ASSERT_EQ(out.results.size(), 1u);
    const auto& r = out.results[0];
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.ExecutedCode, c.executed_code);
    EXPECT_EQ(r.RowsCount, c.rows_count);
    if (c.rows_affected) {
      EXPECT_EQ(r.RowsAffected, *c.rows_affected);
    }
    EXPECT_EQ(r.ResultLines.size(), c.lines);
    EXPECT_EQ(r.ExpectationOK, c.expectation_ok);
    EXPECT_EQ(r.ExpectationMsg, c.expectation_msg);
    if (c.error_prefix.empty()) {
      EXPECT_EQ(r.ExecutionError, "");
    } else {
      EXPECT_NE(r.ExecutionError.find(c.error_prefix), std::string::npos) << r.ExecutionError;
    }
  }
}

TEST_F(SqliteDryRunTest, UnusableConnectionIsTheCallsError) {
  struct Case {
    std::string name;
    std::string driver;
    std::optional<std::string> dsn;
    std::optional<std::string> agent;
    std::string error_part;
  };
  // Each case spoils one part of the connection. The last two point at target.db, which SetUp
  // created, so their errors must come from the agent or the driver and not from a missing file.
  const std::vector<Case> cases{
      {"missing file", "sqlite", Enc(dir_.Join("absent.db")), std::nullopt, "not found"},
      {"address that cannot be decrypted", "sqlite", "enc:AAAA", std::nullopt, "decrypt connection dsn"},
      {"agent not connected", "sqlite", Enc(dir_.Join("target.db")), " agent-that-is-not-here ", "agent not connected"},
      {"unknown driver", "nosuch", Enc(dir_.Join("target.db")), std::nullopt, "unsupported driver"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::models::DbConnection conn;
    conn.Driver = c.driver;
    conn.Dsn = c.dsn;
    conn.AgentUUID = c.agent;
    auto out = TestDatabaseAction(Context::Background(), {SqlStep("one", "SELECT 1")}, conn, {});
    ASSERT_TRUE(out.error);
    EXPECT_NE(out.error->message().find(c.error_part), std::string::npos) << out.error->message();
    EXPECT_TRUE(out.results.empty());
  }

  // Without steps, a usable connection gives neither results nor an error.
  auto empty = Run({});
  EXPECT_FALSE(empty.error);
  EXPECT_TRUE(empty.results.empty());
}

TEST_F(SqliteDryRunTest, JsonFormLeavesEmptyPartsOut) {
  // The blob x'6869' is the two bytes of "hi", which is "aGk=" in Base64. The variable t is there
  // so that the record has a bound argument to show.
  ActionStep bytes = SqlStep("bytes", "SELECT x'6869' AS b, ${t} AS t");
  auto out = Run({bytes, SqlStep("unbound", "SELECT ${nope}", "continue")}, {{"t", Value("text")}});
  ASSERT_EQ(out.results.size(), 2u);
  // Written out and parsed again, so the checks below see what a client would receive rather than
  // the in-memory value.
  Json list = Json::parse(base::DumpJson(ToJson(out.results)));

  const Json& ok = list[0];
  EXPECT_EQ(ok["resultLines"][0]["b"], "aGk=");
  EXPECT_EQ(ok["resultLines"][0]["t"], "text");
  EXPECT_EQ(ok["executedArgs"], J(R"(["text"])"));
  EXPECT_FALSE(ok.contains("executionError"));

  const Json& failed = list[1];
  // An empty executedCode is still sent, as are zero counts and a false expectationOk; the empty
  // lists and the empty capture map are what is left out.
  EXPECT_EQ(failed["executedCode"], "");
  EXPECT_EQ(failed["executionError"], "missing variable: nope");
  for (const char* key : {"executedArgs", "resultLines", "capturedVars"}) EXPECT_FALSE(failed.contains(key)) << key;
  EXPECT_EQ(failed["rowsCount"], 0);
  EXPECT_EQ(failed["expectationOk"], false);

  std::vector<std::string> keys;
  // Key order is read from the ordered record itself, not from the parsed copy above. The list has
  // no capturedVars or executionError, because this step has neither.
  const base::OrderedJson record = ToJson(out.results[0]);
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"order", "name", "status", "executedCode", "executedArgs", "rowsCount",
                                            "rowsAffected", "resultLines", "expectationOk", "expectationMsg"}));
}

// --- shell ---------------------------------------------------------------

ShellActionStep ShellStep(std::string name, std::string command, std::optional<std::string> on_failure = std::nullopt) {
  ShellActionStep s;
  s.Name = std::move(name);
  s.Command = std::move(command);
  s.OnFailure = std::move(on_failure);
  return s;
}

db::models::ShellConnection LocalShell() {
  db::models::ShellConnection c;
  // The mixed case is deliberate input: the mode is matched without regard to case, and the agent
  // test passes "LOCALHOST" for the same reason.
  c.Mode = "Localhost";
  return c;
}

using ShellDryRunTest = DryRunTest;

TEST_F(ShellDryRunTest, StepResults) {
  // The output is 1 + 99998 + 1 = 100000 bytes, with a marker letter at either end. The default
  // limit keeps 65536 of them, so one marker is lost and the other one tells which end was kept.
  const std::string big = "printf H; head -c 99998 /dev/zero | tr '\\0' x; printf T";
  struct Case {
    std::string name;
    ShellActionStep step;
    std::string status;
    int exit_code;
    std::string stdout_text;  // "H...": starts with H; "...T": ends with T; else exact
    bool stdout_truncated;
    std::string expectation_msg;
    std::string executed_code;
  };
  // Works on its own copy of the step and returns it, so a case can set extra fields in the middle
  // of the table.
  auto with = [](ShellActionStep s, auto&& change) {
    change(s);
    return s;
  };
  // A non-zero exit fails a step that has no expectation, with the code as the message; an
  // expectation replaces that rule, so exit 3 can be a success. Null is substituted as "<nil>".
  // The SKIPPED entry of the environment is a number rather than a string and is not passed on, so
  // the text after the last bar is empty. A directory of "/${tmp}" with tmp set to "tmp" becomes
  // /tmp.
  const std::vector<Case> cases{
      {"long output keeps its tail", ShellStep("tail", big), "success", 0, "...T", true, "ok", big},
      {"head mode keeps the start",
       with(ShellStep("head", big), [](auto& s) { s.OutputTruncation = "head"; }), "success", 0, "H...", true, "ok",
       big},
      {"script wins over command", with(ShellStep("script", "echo from-command"), [](auto& s) {
         s.ScriptText = "echo from-script";
         s.RunMode = "script";
       }),
       "success", 0, "from-script\n", false, "ok", "echo from-script"},
      {"non-zero exit without expectation", ShellStep("three", "exit 3"), "error", 3, "", false, "exit 3", "exit 3"},
      {"expected non-zero exit",
       with(ShellStep("three ok", "exit 3"), [](auto& s) { s.Expectation = J(R"({"kind": "exitCodeEquals", "value": 3})"); }),
       "success", 3, "", false, "ok", "exit 3"},
      {"failed expectation",
       with(ShellStep("no error", "exit 3"), [](auto& s) { s.Expectation = J(R"({"kind": "noError"})"); }), "error", 3,
       "", false, "Expected exit code 0, but got 3", "exit 3"},
      {"variables in command and environment",
       with(ShellStep("vars", R"(printf '%s|%s|%s|%s|%s' '${a}' '${n}' '{{ z }}' "$GREETING" "$SKIPPED")"),
            [](auto& s) { s.EnvJSON = J(R"({"GREETING": "hi ${a}", "SKIPPED": 5})"); }),
       "success", 0, "abc|5|<nil>|hi abc|", false, "ok", R"(printf '%s|%s|%s|%s|%s' 'abc' '5' '<nil>' "$GREETING" "$SKIPPED")"},
      {"working directory substituted",
       with(ShellStep("pwd", "pwd"), [](auto& s) { s.WorkingDir = "/${tmp}"; }), "success", 0, "/tmp\n", false, "ok",
       "pwd"},
  };
  const Json variables = J(R"({"a": "abc", "n": 5, "z": null, "tmp": "tmp"})");
  const Vars vars = DryRunVars(&variables);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = TestShellAction(Context::Background(), {c.step}, LocalShell(), vars);
    ASSERT_FALSE(out.error);
    ASSERT_EQ(out.results.size(), 1u);
    const auto& r = out.results[0];
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.ExitCode, c.exit_code);
    // A command that ran and returned non-zero is not an execution error, so this stays empty even
    // in the cases that end in "error".
    EXPECT_EQ(r.ExecutionError, "");
    EXPECT_EQ(r.ExpectationOK, c.status == "success");
    EXPECT_EQ(r.ExpectationMsg, c.expectation_msg);
    EXPECT_EQ(r.ExecutedCode, c.executed_code);
    EXPECT_EQ(r.StdoutTruncated, c.stdout_truncated);
    if (c.stdout_text == "...T" || c.stdout_text == "H...") {
      // Asserted first, because front and back below may not be called on an empty string.
      ASSERT_EQ(r.Stdout.size(), 65536u);
      // The comparison works both ways: it needs the marker at the end that was kept and also its
      // absence at the end that was cut, where an x must stand.
      EXPECT_EQ(r.Stdout.front() == 'H', c.stdout_text == "H...");
      EXPECT_EQ(r.Stdout.back() == 'T', c.stdout_text == "...T");
    } else {
      EXPECT_EQ(r.Stdout, c.stdout_text);
    }
  }
}

TEST_F(ShellDryRunTest, StderrIsCutOnItsOwn) {
  ShellActionStep step = ShellStep("err", "printf abcdef >&2; printf out");
  // The limit applies to each stream by itself. Six bytes on stderr are cut to the first four,
  // while the three on stdout fit and are not marked as truncated, although together the streams
  // exceed the limit.
  step.OutputCaptureMaxBytes = 4;
  step.OutputTruncation = "head";
  auto out = TestShellAction(Context::Background(), {step}, LocalShell(), {});
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].Stderr, "abcd");
  EXPECT_TRUE(out.results[0].StderrTruncated);
  EXPECT_EQ(out.results[0].Stdout, "out");
  EXPECT_FALSE(out.results[0].StdoutTruncated);
}

TEST_F(ShellDryRunTest, CapturesFeedLaterStepsAndAFailureStops) {
  std::vector<ShellActionStep> steps{ShellStep("emit", "echo id=7"), ShellStep("use", "echo \"got ${id}\""),
                                     ShellStep("fail", "echo id=9; exit 1"), ShellStep("never", "echo never")};
  // The capture takes the digits in the pattern's group, so "id=7" gives "7". The raw string uses
  // ~ in its delimiter because the pattern contains a closing parenthesis followed by a quote,
  // which would end a plain one.
  steps[0].OutputCapture = J(R"~({"id": {"source": "regex", "pattern": "id=(\\d+)"}})~");
  // The failing step prints "id=9" and has a capture that would match, so its empty CapturedVars
  // comes from the failure and not from a lack of matching output.
  steps[2].OutputCapture = steps[0].OutputCapture;
  auto out = TestShellAction(Context::Background(), steps, LocalShell(), {});
  ASSERT_FALSE(out.error);
  ASSERT_EQ(out.results.size(), 3u);
  EXPECT_EQ(TextForm(out.results[0].CapturedVars.at("id")), "7");
  EXPECT_EQ(out.results[1].Stdout, "got 7\n");
  // Shell variables are pasted into the command text before it runs, unlike SQL variables, so the
  // executed code shows the value itself.
  EXPECT_EQ(out.results[1].ExecutedCode, "echo \"got 7\"");
  EXPECT_EQ(out.results[2].Status, "error");
  EXPECT_TRUE(out.results[2].CapturedVars.empty()) << "a failed step captures nothing";
}

TEST_F(ShellDryRunTest, TimeLimitAndCancel) {
  ShellActionStep slow = ShellStep("slow", "sleep 20", "continue");
  slow.TimeoutSeconds = 1;
  auto limited = TestShellAction(Context::Background(), {slow, ShellStep("after", "echo after")}, LocalShell(), {});
  ASSERT_FALSE(limited.error);
  ASSERT_EQ(limited.results.size(), 2u);
  EXPECT_EQ(limited.results[0].Status, "error");
  // A step's own limit and the end of the request are told apart by this text. The limit says
  // "deadline exceeded", leaves the call without an error and lets "continue" apply; the cancel
  // below says "canceled" and ends the call.
  EXPECT_EQ(limited.results[0].ExecutionError, "context deadline exceeded");
  EXPECT_FALSE(limited.results[0].ExpectationOK);
  EXPECT_EQ(limited.results[0].ExpectationMsg, "");
  EXPECT_EQ(limited.results[1].Stdout, "after\n");

  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto canceller = CancelSoon(cancel);
  auto canceled = TestShellAction(ctx, {ShellStep("slow", "sleep 20"), ShellStep("after", "echo after")},
                                  LocalShell(), {});
  ASSERT_TRUE(canceled.error);
  EXPECT_EQ(canceled.error->message(), "context canceled");
  ASSERT_EQ(canceled.results.size(), 1u);
  EXPECT_EQ(canceled.results[0].ExecutionError, "context canceled");
}

// Through an agent a non-zero exit is no runner error: without an
// expectation the code itself fails the step. The shell path is left to the
// agent unless the agent hops on over SSH, and the hop carries the
// connection's secrets decrypted.
TEST_F(ShellDryRunTest, AgentPath) {
  const std::string id = agentmux::NewUUID();
  auto agent = std::make_shared<agentmux::FakeConn>(id);
  agentmux::DefaultManager().Register(agent);
  agent->SetResponder([](const agentmux::SentMessage&) {
    return agentmux::Reply{"shell.run.ok", R"({"exitCode":3,"stdout":"out","stderr":""})"};
  });
  struct Case {
    std::string mode;
    std::string shell_path;
    bool hop;
  };
  for (const Case& c : std::vector<Case>{{"", "", false}, {"LOCALHOST", "", false}, {"ssh", "/bin/sh", true}}) {
    SCOPED_TRACE(c.mode);
    db::models::ShellConnection conn;
    conn.Mode = c.mode;
    // The spaces around the id check that it is trimmed before the agent is looked up.
    conn.AgentUUID = "  " + id + " ";
    conn.Host = "db1";
    conn.SSHPassword = Enc("hop-pw");
    // The connection's list of sent messages keeps growing over the three cases, so each one
    // checks that it added exactly one.
    const std::size_t seen = agent->Sent().size();
    auto out = TestShellAction(Context::Background(), {ShellStep("three", "exit 3")}, conn, {});
    ASSERT_FALSE(out.error);
    ASSERT_EQ(out.results.size(), 1u);
    const auto& r = out.results[0];
    EXPECT_EQ(r.Status, "error");
    EXPECT_EQ(r.ExitCode, 3);
    EXPECT_EQ(r.Stdout, "out");
    EXPECT_EQ(r.ExecutionError, "");
    EXPECT_EQ(r.ExpectationMsg, "exit 3");

    const auto sent = agent->Sent();
    ASSERT_EQ(sent.size(), seen + 1);
    const auto& payload = sent.back().payload;
    EXPECT_EQ(payload["shellPath"], c.shell_path);
    // The password is set on the connection in all three cases but goes to the agent only for the
    // SSH hop.
    EXPECT_EQ(payload.contains("sshPassword"), c.hop);
    if (c.hop) {
      EXPECT_EQ(payload["sshPassword"], "hop-pw");
      // No port is set on the connection, so this is the SSH default.
      EXPECT_EQ(payload["port"], 22);
    }
  }
  agentmux::DefaultManager().Unregister(id);
}

TEST_F(ShellDryRunTest, UndecryptableSecretIsTheCallsError) {
  db::models::ShellConnection conn = LocalShell();
  // The step does not ask for sudo, yet the call fails: the connection's secrets are decrypted
  // before the first step starts. The error names the field concerned.
  conn.SudoPassword = "enc:AAAA";
  auto out = TestShellAction(Context::Background(), {ShellStep("one", "echo one")}, conn, {});
  ASSERT_TRUE(out.error);
  EXPECT_NE(out.error->message().find("sudo_password"), std::string::npos) << out.error->message();
  EXPECT_TRUE(out.results.empty());
}

TEST_F(ShellDryRunTest, JsonForm) {
  ShellActionStep step = ShellStep("emit", "echo id=7");
  step.OutputCapture = J(R"~({"id": {"source": "regex", "pattern": "id=(\\d+)"}})~");
  auto out = TestShellAction(Context::Background(), {step, ShellStep("fail", "exit 2")}, LocalShell(), {});
  ASSERT_EQ(out.results.size(), 2u);
  std::vector<std::string> keys;
  const base::OrderedJson record = ToJson(out.results[0]);
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  // An empty stderr and the false truncation flags are still sent, unlike executionError, which is
  // left out when it is empty.
  EXPECT_EQ(keys, (std::vector<std::string>{"order", "name", "status", "executedCode", "exitCode", "stdout", "stderr",
                                            "stdoutTruncated", "stderrTruncated", "expectationOk", "expectationMsg",
                                            "capturedVars"}));
  Json failed = Json::parse(base::DumpJson(ToJson(out.results[1])));
  EXPECT_EQ(failed["exitCode"], 2);
  EXPECT_EQ(failed["expectationMsg"], "exit 2");
  EXPECT_FALSE(failed.contains("executionError"));
  EXPECT_FALSE(failed.contains("capturedVars"));

  // Output cut inside a character, or not text at all, still gives JSON.
  auto binary = TestShellAction(Context::Background(), {ShellStep("bytes", R"(printf '\377\303')")}, LocalShell(), {});
  ASSERT_EQ(binary.results.size(), 1u);
  // The record keeps the raw bytes. 0xFF cannot occur in UTF-8 and 0xC3 begins a two-byte
  // character that is cut off here, so it is the JSON writer that has to cope with both.
  EXPECT_EQ(binary.results[0].Stdout, "\xff\xc3");
  EXPECT_NO_THROW(base::DumpJson(ToJson(binary.results)));
}

// --- web task ------------------------------------------------------------

WebtaskActionStep WebStep(std::string name, std::string method, std::string url,
                          std::optional<std::string> on_failure = std::nullopt) {
  WebtaskActionStep s;
  s.Name = std::move(name);
  s.Method = std::move(method);
  s.URL = std::move(url);
  s.OnFailure = std::move(on_failure);
  return s;
}

class WebTaskDryRunTest : public DryRunTest {
 protected:
  db::models::WebtaskConnection Conn(std::string auth_type = "none", std::optional<Json> auth = std::nullopt) {
    db::models::WebtaskConnection c;
    // The log check in the captures test looks for this number as conn_id=12.
    c.ID = 12;
    // The base address ends in a slash, while step addresses come both with and without a leading
    // one ("/auth/bearer", "auth/basic"), so joining has to handle both.
    c.BaseURL = server_.URL("/");
    c.AuthType = std::move(auth_type);
    c.AuthConfig = std::move(auth);
    return c;
  }
  webtaskrun::TestServer server_;
};

TEST_F(WebTaskDryRunTest, CredentialIsSentButShownRedacted) {
  struct Case {
    std::string auth_type;
    Json config;
    std::string url;
    std::string header;
    std::string sent;
  };
  // The stored secrets are encrypted and the last column is the header the server must receive.
  // For basic authentication that is the Base64 of "u:pw", which is "dTpwdw==". The types are
  // written in different cases because they are matched without regard to case.
  const std::vector<Case> cases{
      {"bearer", Json{{"token", Enc("t0ken")}}, "/auth/bearer?token=t0ken", "Authorization", "Bearer t0ken"},
      {"Basic", Json{{"username", "u"}, {"password", Enc("pw")}}, "auth/basic?user=u&password=pw", "Authorization",
       "Basic dTpwdw=="},
      {"HEADER", Json{{"header_name", "X-Api-Key"}, {"header_value", Enc("k1")}}, "/auth/header?name=X-Api-Key&value=k1",
       "X-Api-Key", "k1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auth_type);
    WebtaskActionStep step = WebStep("auth", "GET", c.url);
    // For the bearer and basic cases the step's own Authorization header collides with the
    // connection's, and the connection's value is the one that must be sent.
    step.Headers = Json{{"Accept", "text/plain"}, {"Authorization", "step's own"}};
    step.Expectation = J(R"({"kind": "statusCode", "value": 200})");
    const std::size_t seen = server_.RequestCount();
    auto out = TestWebTaskAction(Context::Background(), {step}, Conn(c.auth_type, c.config), {});
    ASSERT_FALSE(out.error);
    ASSERT_EQ(out.results.size(), 1u);
    const auto& r = out.results[0];
    EXPECT_EQ(r.Status, "success") << r.ExpectationMsg << r.ExecutionError;
    EXPECT_EQ(r.ResponseStatus, 200);
    ASSERT_TRUE(r.RequestHeaders);
    EXPECT_EQ(r.RequestHeaders->at(c.header), "<redacted>");
    EXPECT_EQ(r.RequestHeaders->at("Accept"), "text/plain");
    ASSERT_EQ(server_.RequestCount(), seen + 1);
    // Read from the server's side: the real credential went out although the record shows it
    // redacted.
    EXPECT_EQ(server_.Requests().back().Header(c.header), c.sent);
    EXPECT_EQ(ToJson(r)["requestHeaders"][c.header], "<redacted>");
  }
}

// An agent that stays connected but never answers fails the step after its
// limit and the reply grace, as in a job run, instead of holding the request.
TEST_F(WebTaskDryRunTest, AnAgentThatNeverAnswersFailsTheStepAfterItsLimit) {
  const std::string id = agentmux::NewUUID();
  auto agent = std::make_shared<agentmux::FakeConn>(id);
  // An empty optional means no reply at all, while the agent stays registered, so the dry run sees
  // a connected agent that keeps silent.
  agent->SetResponder([](const agentmux::SentMessage&) { return std::optional<agentmux::Reply>(); });
  agentmux::DefaultManager().Register(agent);
  db::models::WebtaskConnection conn = Conn();
  conn.AgentUUID = id;
  WebtaskActionStep silent = WebStep("silent", "GET", "/json");
  silent.TimeoutSeconds = 1;

  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // Runs on another thread so that the test can bound its own wait. The context is copied in by
  // name because it is a structured binding, which not every compiler lets a lambda capture
  // directly.
  auto run = std::async(std::launch::async, [&, ctx = ctx] {
    return TestWebTaskAction(ctx, {silent, WebStep("never", "GET", "/json")}, conn, {});
  });
  // On an unbounded wait, give up (and free the request) well after the bound.
  const bool done = run.wait_for(1s + webtaskrun::kAgentReplyGrace + 20s) == std::future_status::ready;
  // Without the cancel, get below would block for as long as the dry run does, and the test would
  // hang instead of failing.
  if (!done) cancel();
  auto out = run.get();
  // Done before the assertions, since a failed ASSERT leaves the function at once and the agent
  // would stay in the shared manager. It comes after get because the run needs the agent
  // registered until it ends.
  agentmux::DefaultManager().Unregister(id);
  ASSERT_TRUE(done) << "the dry run waited past the step's limit and the reply grace";
  ASSERT_FALSE(out.error);
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].Status, "error");
  EXPECT_EQ(out.results[0].ExecutionError, "context deadline exceeded");
  const auto sent = agent->SentTypes();
  // A single message shows that the request was not sent a second time and that the absent
  // on-failure rule kept the second step from being sent.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "webtask.run"), 1);
}

TEST_F(WebTaskDryRunTest, FailedRequestAndFailedExpectation) {
  std::string refused;
  {
    // The server is gone when this block ends, so its address points at a port where nothing
    // listens. The result is a full address, which the step uses as it stands instead of joining
    // it to the connection's base.
    webtaskrun::TestServer gone;
    refused = gone.URL("/status/200");
  }
  WebtaskActionStep status = WebStep("status", "GET", "/status/500");
  status.Expectation = J(R"({"kind": "statusCode", "value": 200})");
  auto out = TestWebTaskAction(Context::Background(),
                               {WebStep("refused", "GET", refused, "continue"), status, WebStep("never", "GET", "/json")},
                               Conn(), {});
  ASSERT_FALSE(out.error);
  ASSERT_EQ(out.results.size(), 2u);

  // No response arrived, so there are no headers and the status is 0; the reason is in
  // ExecutionError. The "continue" rule lets the next step run all the same.
  const auto& r0 = out.results[0];
  EXPECT_EQ(r0.Status, "error");
  EXPECT_FALSE(r0.ExecutionError.empty());
  EXPECT_FALSE(r0.RequestHeaders);
  EXPECT_FALSE(r0.ResponseHeaders);
  EXPECT_EQ(r0.ResponseStatus, 0);
  EXPECT_FALSE(r0.ExpectationOK);
  EXPECT_EQ(r0.ExpectationMsg, "");
  Json j0 = Json::parse(base::DumpJson(ToJson(r0)));
  EXPECT_TRUE(j0["requestHeaders"].is_null());
  EXPECT_TRUE(j0["responseHeaders"].is_null());

  const auto& r1 = out.results[1];
  EXPECT_EQ(r1.Status, "error");
  // An answer of 500 is a completed request, not an execution error: status and body are kept, and
  // the failure is explained by the expectation. With no on-failure rule it also stops the run
  // before "never".
  EXPECT_EQ(r1.ExecutionError, "");
  EXPECT_EQ(r1.ResponseStatus, 500);
  EXPECT_FALSE(r1.ExpectationOK);
  EXPECT_EQ(r1.ExpectationMsg, "Expected status code == 200, but got 500");
  EXPECT_EQ(r1.ResponseBody, "status 500");
}

TEST_F(WebTaskDryRunTest, CapturesAndVariablesReachTheRequest) {
  // Has to exist before the call, since it collects what is logged while it is alive.
  log::CaptureLog logs(log::Level::kInfo);
  WebtaskActionStep get = WebStep("get", "GET", "/json?token=s3cret");
  get.ResponseCapture = J(R"({"item": {"source": "jsonpath", "path": "$.name"}})");
  WebtaskActionStep post = WebStep("post", "POST", "/echo?q=${a}");
  // Header values take both variable spellings, giving "abc-5". X-Number is a number, not a
  // string, and is dropped: it is missing from the record and from what the server received.
  post.Headers = Json{{"X-Tag", "${a}-{{ n }}"}, {"X-Number", 5}};
  post.Body = "${item}|${n}|${z}";
  const Json variables = J(R"({"a": "abc", "n": 5, "z": null})");
  auto out = TestWebTaskAction(Context::Background(), {get, post}, Conn(), DryRunVars(&variables));
  ASSERT_FALSE(out.error);
  ASSERT_EQ(out.results.size(), 2u);

  EXPECT_EQ(TextForm(out.results[0].CapturedVars.at("item")), "widget");
  EXPECT_EQ(out.results[0].ResponseHeaders->at("Content-Type"), "application/json");

  const auto& r = out.results[1];
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(r.RequestMethod, "POST");
  EXPECT_EQ(r.RequestURL, server_.URL("/echo?q=abc"));
  EXPECT_EQ(r.RequestBody, "widget|5|<nil>");
  EXPECT_EQ(r.RequestHeaders, (std::map<std::string, std::string>{{"X-Tag", "abc-5"}}));
  EXPECT_EQ(r.ExpectationMsg, "ok");
  // The server's view is compared with the record, so the record cannot merely repeat the step's
  // text while something else is sent.
  const auto sent = server_.Requests().back();
  EXPECT_EQ(sent.target, "/echo?q=abc");
  EXPECT_EQ(sent.body, "widget|5|<nil>");
  EXPECT_EQ(sent.Header("X-Tag"), "abc-5");
  EXPECT_FALSE(sent.HasHeader("X-Number"));

  const auto messages = logs.messages();
  // One line is logged for the call and one for each of the two steps.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Testing Web Task Action"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Running test step"), 2);
  EXPECT_TRUE(logs.Contains("steps_count=2"));
  EXPECT_TRUE(logs.Contains("conn_id=12"));
  EXPECT_FALSE(logs.Contains("s3cret")) << "query values are masked in the log";
}

TEST_F(WebTaskDryRunTest, TimeLimitAndCancel) {
  // The server takes 5 s and the limit is 1 s, so the request must be given up midway. The 204
  // from the next step shows that the connection settings still work afterwards.
  WebtaskActionStep slow = WebStep("slow", "GET", "/slow?ms=5000", "continue");
  slow.TimeoutSeconds = 1;
  auto limited = TestWebTaskAction(Context::Background(), {slow, WebStep("after", "GET", "/status/204")}, Conn(), {});
  ASSERT_FALSE(limited.error);
  ASSERT_EQ(limited.results.size(), 2u);
  EXPECT_EQ(limited.results[0].Status, "error");
  EXPECT_FALSE(limited.results[0].ExecutionError.empty());
  EXPECT_EQ(limited.results[1].ResponseStatus, 204);

  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto canceller = CancelSoon(cancel);
  auto canceled = TestWebTaskAction(ctx, {WebStep("slow", "GET", "/slow?ms=5000"),
                                          WebStep("after", "GET", "/status/204")},
                                    Conn(), {});
  ASSERT_TRUE(canceled.error);
  EXPECT_EQ(canceled.error->message(), "context canceled");
  // The step under way is recorded as an error and "after" gets no record, as with the other kinds
  // of action.
  ASSERT_EQ(canceled.results.size(), 1u);
  EXPECT_EQ(canceled.results[0].Status, "error");
}

TEST_F(WebTaskDryRunTest, UndecryptableCredentialIsTheCallsError) {
  const std::size_t seen = server_.RequestCount();
  auto out = TestWebTaskAction(Context::Background(), {WebStep("one", "GET", "/status/200")},
                               Conn("bearer", Json{{"token", "enc:AAAA"}}), {});
  ASSERT_TRUE(out.error);
  EXPECT_NE(out.error->message().find("token"), std::string::npos) << out.error->message();
  EXPECT_TRUE(out.results.empty());
  // The count is unchanged because the credential is decrypted before a request is made; nothing
  // is sent without it.
  EXPECT_EQ(server_.RequestCount(), seen);
}

}  // namespace
}  // namespace orvalis::execution
