// ExecuteJob and the SQL step loop end to end: a scratch store holds the
// job, a SQLite file or the PostgreSQL test service is the job's database,
// and a recording fake stands in for the run recorder behind the progress
// store.

#include "internal/execution/executor.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/db/db_testing.h"
#include "internal/log/log_capture.h"
#include "internal/progress/progress.h"
#include "internal/secret/secret.h"
#include "internal/sqlrunner/runner.h"
#include "internal/testutil/testutil.h"

namespace orvalis::execution {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::Json;

// Unwraps a result or throws with `what` in front, e.g. "create job: ..." followed by the error
// text. GoogleTest turns the exception into a test failure, which is why helpers that return a
// value, such as Seed, can use this where the ASSERT_ macros cannot: those need a function
// returning void.
template <typename T>
T Must(base::Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}

// One report as the recorder received it.
struct Report {
  // True for a start report, which leaves status and message empty and fields unset; false for a
  // finish report.
  bool started = false;
  // Counted from 0, while the StepOrder of the stored step rows counts from 1.
  int index = 0;
  std::string name;
  std::string status;
  std::string message;
  // Unset is not the same as an empty object: a canceled step is expected to finish with no fields
  // at all.
  std::optional<Json> fields;
};

// Keeps the step reports of every run in one list, in order of arrival, and drops the run-level
// reports and the job ids, so lookups go by run id alone. It writes nothing to the store, which is
// why the tests expect step rows to stay "queued" after a run.
class FakeRecorder : public progress::Recorder {
 public:
  void RLOnRunQueued(std::int64_t, const std::string&, std::int64_t, const std::string&) override {}
  void RLOnRunStarted(std::int64_t, const std::string&) override {}
  void RLOnStepStarted(std::int64_t, const std::string& runID, int stepIndex, const std::string& stepName) override {
    add(runID, Report{true, stepIndex, stepName, "", "", std::nullopt});
  }
  void RLOnStepFinished(std::int64_t, const std::string& runID, int stepIndex, const std::string& stepName,
                        const std::string& status, const std::string& message,
                        const std::optional<Json>& fields) override {
    add(runID, Report{false, stepIndex, stepName, status, message, fields});
  }
  void RLOnRunFinished(std::int64_t, const std::string&, const std::string&, const std::string&) override {}

  // Copies the matching reports under the lock, so the caller can walk the result while another
  // thread still reports.
  std::vector<Report> reports(const std::string& runID) const {
    std::lock_guard lock(mu_);
    std::vector<Report> out;
    for (const auto& [run, r] : reports_) {
      if (run == runID) out.push_back(r);
    }
    return out;
  }
  // Goes through reports() for the locking. Taking mu_ here as well would deadlock, because
  // std::mutex is not recursive.
  std::vector<Report> finished(const std::string& runID) const {
    std::vector<Report> out;
    for (auto& r : reports(runID)) {
      if (!r.started) out.push_back(r);
    }
    return out;
  }
  // Returns only the step indexes, in the order in which the steps began.
  std::vector<int> started(const std::string& runID) const {
    std::vector<int> out;
    for (auto& r : reports(runID)) {
      if (r.started) out.push_back(r.index);
    }
    return out;
  }
  // Called after each report, on the reporting thread.
  std::function<void(const Report&)> hook;

 private:
  // The lock covers only the append and is released before the hook runs, so a hook may read
  // reports() without deadlocking. The list gets a copy because the hook still needs `r`. The hook
  // itself is not guarded by mu_: set it before a run and clear it after ExecuteJob has returned.
  void add(const std::string& runID, Report r) {
    {
      std::lock_guard lock(mu_);
      reports_.emplace_back(runID, r);
    }
    if (hook) hook(r);
  }
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Report>> reports_;
};

// The tests fill this by position (name, statement, expectation, capture, failure rule, time
// limit), so a new field belongs at the end and the order must stay as it is.
struct StepSpec {
  std::string name;
  std::string sql;
  std::optional<Json> expectation = std::nullopt;
  std::optional<Json> capture = std::nullopt;
  // Unset and "" are stored as different values; the failure rule test covers both.
  std::optional<std::string> on_failure = std::nullopt;
  std::optional<std::int64_t> timeout_seconds = std::nullopt;
};

// The defaults describe an SQL job that can run, so a test names only what differs. Designated
// initializers must follow the declaration order, so moving a field breaks the tests that set
// several of them.
struct JobSpec {
  std::vector<StepSpec> steps = {};
  // Name and value; an unset value is stored as a variable without a value, which is not the same
  // as leaving the variable out.
  std::vector<std::pair<std::string, std::optional<std::string>>> vars = {};
  std::string action_type = "database";
  std::string target_kind = "database";
  // False leaves the job's ConnectionID unset, and then the connection fields below have no
  // effect.
  bool with_connection = true;
  // False still stores a connection but points the job at an id that has no row.
  bool connection_row = true;
  std::optional<std::string> stored_dsn = std::nullopt;  // instead of the encrypted target address
  std::optional<std::string> agent_uuid = std::nullopt;
  // False leaves run_id_ set to an id the store does not know.
  bool with_run_row = true;
};

// Where the job's statements run. long_sql is a statement that outlasts every limit and delay used
// here, for the timeout and cancel cases; it may stay empty when a test needs no such statement.
struct Target {
  std::string driver;
  std::string dsn;
  std::string long_sql;
};

// The scratch store, the master key, the recorder and the engine settings
// of one test; the job's database is chosen by the subclass.
class ExecutorTest : public ::testing::Test {
 protected:
  // The store and the master key have to be in place before Seed, which writes to the one and
  // encrypts with the other. Retries are set to 0 so that a failing step ends at once; tests about
  // retries set their own number.
  void SetUp() override {
    db::SetDefault(store_.pool_ptr());
    secret::Setup("executor-test-master-key");
    progress::Default().SetRecorder(&recorder_);
    SetExecutorDefaults(30s, 0, 100);
    UseSqlite();
  }
  // The progress store is shared by the whole process and holds a plain pointer to recorder_, a
  // member of this fixture. It must be cleared here, or later reports would reach a destroyed
  // object.
  void TearDown() override {
    progress::Default().SetRecorder(nullptr);
    SetExecutorDefaults(30s, 1, 100);
    secret::Reset();
  }

  // Makes an empty database file in the test's own directory the target. The recursion in long_sql
  // has no end condition, so its count never completes and only a time limit or a cancel can stop
  // it.
  void UseSqlite() {
    std::string path = dir_.Join("target.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_close(db);
    target_ = {"sqlite", path,
               "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"};
  }

  // A statement on the job's database, outside any run.
  void Sql(const std::string& text) {
    // A failed ASSERT_ leaves only this helper; the calling test goes on with its next line and is
    // marked as failed.
    auto r = sqlrunner::LocalRunner().Exec(Context::Background(), target_.driver, target_.dsn, text, {});
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message();
  }

  // A name unique to this process and test, for tables on a shared server.
  std::string Unique(const std::string& base) {
    // One counter for the whole process, advanced on every call whatever the base, gives names
    // such as t_4711_0 and run_4711_1. The process id keeps apart test binaries that run against
    // the same server at once.
    static std::atomic<int> counter{0};
    return base + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  }

  // The placeholder in the target driver's own style, for comparing the statements the engine
  // produces on either backend.
  std::string Ph(int index) const { return sqlutil::Placeholder(sqlutil::NormalizeDriver(target_.driver), index); }

  // Stores the job with its action, steps (with step_order values that are
  // neither contiguous nor inserted in order), variables, connection and run
  // row; sets run_id_.
  std::int64_t Seed(const JobSpec& spec) {
    auto& q = store_.q();
    db::models::Action action;
    action.Name = Unique("action");
    action.Dialect = "sqlite";
    action.ActionType = spec.action_type;
    action.Enabled = true;
    Must(q.Action.Create(action), "create action");
    // Runs from the last step to the first: the condition tests `i` and then lowers it, because an
    // unsigned index cannot go below 0. Three steps are inserted with orders 30, 20, 10, so a
    // loader that relied on insertion order or on consecutive numbers would run them wrongly.
    for (std::size_t i = spec.steps.size(); i-- > 0;) {
      const StepSpec& s = spec.steps[i];
      db::models::ActionStep step;
      step.ActionID = *action.ID;
      step.StepOrder = static_cast<std::int64_t>(i + 1) * 10;
      step.Name = s.name;
      step.SqlText = s.sql;
      step.TimeoutSeconds = s.timeout_seconds;
      step.Expectation = s.expectation;
      step.OutputCapture = s.capture;
      step.OnFailure = s.on_failure;
      Must(q.ActionStep.Create(step), "create step");
    }
    db::models::Job job;
    job.Name = "job";
    job.ActionID = *action.ID;
    job.TargetKind = spec.target_kind;
    job.Enabled = true;
    if (spec.with_connection) {
      db::models::DbConnection conn;
      conn.Name = Unique("target");
      conn.Driver = target_.driver;
      // A stored_dsn goes in exactly as given, without encryption, which lets a test store an
      // empty or undecryptable address.
      conn.Dsn = spec.stored_dsn ? *spec.stored_dsn : Must(secret::Encrypt(target_.dsn), "encrypt");
      conn.AutoCheckEnabled = 0;
      conn.AutoCheckIntervalSeconds = 0;
      conn.AgentUUID = spec.agent_uuid;
      conn.Enabled = true;
      Must(q.DbConnection.Create(conn), "create connection");
      // The scratch store holds only a handful of connections, so an id 1000 higher has no row.
      job.ConnectionID = spec.connection_row ? *conn.ID : *conn.ID + 1000;
    }
    Must(q.Job.Create(job), "create job");
    for (const auto& [name, value] : spec.vars) {
      db::models::JobVariable v;
      v.JobID = *job.ID;
      v.Name = name;
      v.Value = value;
      Must(q.JobVariable.Create(v), "create variable");
    }
    // Set even when no run row follows. Each Seed replaces it, so a test with several jobs must
    // read the reports and rows of one run before it seeds the next.
    run_id_ = Unique("run");
    if (spec.with_run_row) {
      db::models::JobRun run;
      run.RunUID = run_id_;
      run.JobID = *job.ID;
      run.QueuedAt = base::SystemClock().Now();
      run.Status = "running";
      Must(q.JobRun.Create(run), "create run");
    }
    return *job.ID;
  }

  // Step rows refer to the run by its numeric id, so the run row is looked up by run_id_ first.
  // Without a run row the result is empty, the same as for a run that has no step rows.
  std::vector<db::models::JobRunStep> StepRows() {
    auto& q = store_.q();
    auto run = q.JobRun.Where(q.JobRun.RunUID.Eq(run_id_)).First();
    if (!run) return {};
    return Must(q.JobRunStep.Where(q.JobRunStep.RunID.Eq(*run->ID)).Order(q.JobRunStep.StepOrder.Asc()).Find(),
                "step rows");
  }

  db::testing::ScratchStore store_;
  testutil::TempDir dir_;
  FakeRecorder recorder_;
  Target target_;
  std::string run_id_;
};

// The end-to-end cases run on every backend.
class ExecutorBackendTest : public ExecutorTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // The base class has already chosen SQLite when this runs; the postgres parameter then replaces
  // the target. The table must come last because Sql() works on whatever target is set at that
  // moment.
  void SetUp() override {
    ExecutorTest::SetUp();
    if (GetParam() == "postgres") {
      ORVALIS_REQUIRE_SERVICE(dsn, "ORVALIS_TEST_PG_DSN");
      target_ = {"postgres", dsn, "SELECT pg_sleep(30)"};
    }
    // Assigned only once the target is settled, so TearDown can tell from an empty name that there
    // is no table to drop.
    table_ = Unique("t");
    Sql("CREATE TABLE " + table_ + " (id INTEGER, label VARCHAR(20))");
    Sql("INSERT INTO " + table_ + " (id, label) VALUES (1, 'a'), (2, 'b')");
  }
  void TearDown() override {
    // The PostgreSQL server outlives the test, so the table has to be removed explicitly. The
    // result of the drop is not checked.
    if (!table_.empty()) {
      sqlrunner::LocalRunner().Exec(Context::Background(), target_.driver, target_.dsn, "DROP TABLE " + table_, {});
    }
    ExecutorTest::TearDown();
  }
  std::string table_;
};

// With wanted = "b", `pick` finds row 2 and captures its id twice, as `id` and `picked`. `rename`
// changes row 2 to 'z', `check` reads that 'z' back, and `list` sees 'a' and 'z'. If the job
// variable 999 won over the captured `id`, `rename` would touch no row and fail its expectation.
TEST_P(ExecutorBackendTest, CapturesFeedLaterStepsAndFieldsDescribeEachStep) {
  // The expected value is itself a variable. The report should carry the expectation as stored,
  // with `${wanted}`, and the resolved "b" separately in expect_expected.
  const Json pick_expect = {{"kind", "fieldEqualsFirst"}, {"column", "label"}, {"expected", "${wanted}"}};
  // The value is the text "1" while the affected count is a number, so the comparison has to work
  // across the two types.
  const Json rename_expect = {{"kind", "rowsAffected"}, {"op", "=="}, {"value", "1"}};
  const Json check_expect = {{"kind", "fieldEqualsFirst"}, {"column", "label"}, {"expected", "z"}};
  std::int64_t job = Seed(JobSpec{
      .steps = {{"pick", "SELECT id, label FROM " + table_ + " WHERE label = ${wanted}", pick_expect,
                 Json{{"id", {{"source", "column"}, {"name", "id"}}},
                      {"picked", {{"source", "column"}, {"name", "id"}}}},
                 std::nullopt, 5},
                {"rename", "UPDATE " + table_ + " SET label = 'z' WHERE id = {{ id }}", rename_expect},
                {"check", "SELECT label FROM " + table_ + " WHERE id = ${picked}", check_expect},
                {"list", "  Select label FROM " + table_ + " ORDER BY id"}},
      // The captured `id` replaces the job variable of that name.
      .vars = {{"wanted", "b"}, {"id", "999"}, {"unused", std::nullopt}},
  });

  RunOutcome outcome = ExecuteJob(Context::Background(), job, run_id_);
  EXPECT_EQ(outcome.status, "success");
  EXPECT_EQ(outcome.message, "completed");
  EXPECT_FALSE(outcome.error.has_value());

  // As pre-created: numbered from 1 in execution order, statements with
  // placeholders; `picked` did not exist yet, so that row has no statement.
  auto rows = StepRows();
  ASSERT_EQ(rows.size(), 4u);
  const std::vector<std::string> names = {"pick", "rename", "check", "list"};
  const std::vector<std::string> sql_texts = {
      "SELECT id, label FROM " + table_ + " WHERE label = " + Ph(1),
      "UPDATE " + table_ + " SET label = 'z' WHERE id = " + Ph(1), "",
      "  Select label FROM " + table_ + " ORDER BY id"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(rows[i].StepOrder, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(rows[i].StepName, names[i]);
    EXPECT_EQ(rows[i].Status, "queued");  // the fake recorder writes no rows
    EXPECT_EQ(rows[i].SqlText, sql_texts[i]);
    // Only `pick` sets a limit, the trailing 5 in its spec; a step without one must keep the
    // column unset rather than receive the default.
    EXPECT_EQ(rows[i].TimeoutSeconds, i == 0 ? std::optional<std::int64_t>(5) : std::nullopt);
  }

  EXPECT_EQ(recorder_.started(run_id_), (std::vector<int>{0, 1, 2, 3}));
  auto done = recorder_.finished(run_id_);
  ASSERT_EQ(done.size(), 4u);
  for (std::size_t i = 0; i < done.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(done[i].index, static_cast<int>(i));
    EXPECT_EQ(done[i].name, names[i]);
    EXPECT_EQ(done[i].status, "success");
    EXPECT_EQ(done[i].message, "ok");
    ASSERT_TRUE(done[i].fields.has_value());
    EXPECT_FALSE(done[i].fields->contains("error_code"));
    EXPECT_FALSE(done[i].fields->contains("error_message"));
  }

  Json pick = *done[0].fields;
  EXPECT_EQ(pick["executed_code"], sql_texts[0]);
  EXPECT_EQ(pick["executed_args"], Json::array({"b"}));
  EXPECT_EQ(pick["rows_count"], 1);
  EXPECT_EQ(pick["result_lines"], Json::parse(R"([{"id": 2, "label": "b"}])"));
  EXPECT_FALSE(pick.contains("rows_affected"));
  EXPECT_EQ(pick["expectation"], pick_expect);
  EXPECT_EQ(pick["expect_ok"], true);
  EXPECT_EQ(pick["expect_message"], "ok");
  // The reported kind differs from the stored one, which is "fieldEqualsFirst".
  EXPECT_EQ(pick["expect_kind"], "fieldEquals");
  EXPECT_EQ(pick["expect_expected"], "b");
  EXPECT_EQ(pick["expect_actual"], "b");

  Json rename = *done[1].fields;
  // The number 2 from the captured column, not a text: a capture keeps the type of its database
  // value.
  EXPECT_EQ(rename["executed_args"], Json::array({2}));
  EXPECT_EQ(rename["rows_affected"], 1);
  EXPECT_FALSE(rename.contains("rows_count"));
  EXPECT_FALSE(rename.contains("result_lines"));
  EXPECT_EQ(rename["expect_actual"], 1);

  // `picked` has a value by now, so the report shows the full statement that the pre-created row
  // had to leave empty.
  EXPECT_EQ((*done[2].fields)["executed_code"], "SELECT label FROM " + table_ + " WHERE id = " + Ph(1));
  EXPECT_EQ((*done[2].fields)["expect_actual"], "z");

  Json list = *done[3].fields;
  // A statement without variables reports an empty list. Null is reserved for a statement that
  // could not be bound, as the retry test checks.
  EXPECT_EQ(list["executed_args"], Json::array());
  EXPECT_EQ(list["result_lines"], Json::parse(R"([{"label": "a"}, {"label": "z"}])"));
  for (const char* key : {"expectation", "expect_ok", "expect_message", "expect_kind"}) {
    EXPECT_FALSE(list.contains(key)) << key;
  }
}

// Runs three kinds of failure under five rules, fifteen runs in all, each with a healthy second
// step that shows whether the run went on. An ending rule makes the step and the run "error"; a
// continuing one makes the step "warning" and leaves the run "success".
TEST_P(ExecutorBackendTest, FailedStepFollowsItsOnFailureRule) {
  struct Failure {
    std::string name;
    std::string sql;
    std::optional<Json> expectation;
    // Left unset where the wording comes from the database or from the expectation evaluator.
    std::optional<std::string> message;  // exact, when known
    std::string message_prefix;
    std::optional<std::string> error_code;
    std::string run_error;  // empty: the message, or the evaluator's own error after the prefix
  };
  const Failure failures[] = {
      {"expectation not met", "SELECT 1 AS n", Json{{"kind", "fieldEqualsFirst"}, {"column", "n"}, {"expected", "2"}},
       "The first result row was expected to have:\n\nn = \"2\"\n\nWhat was received is:\n\nn = \"1\"", "",
       std::nullopt, "assertion failed"},
      {"statement fails", "SELECT * FROM " + table_ + "_missing", std::nullopt, std::nullopt, "", "sql_error", ""},
      {"expectation cannot be evaluated", "SELECT 1 AS n", Json{{"assert", "rows_count >"}}, std::nullopt,
       "expectation error: ", "expectation_eval_error", ""},
  };
  struct Rule {
    std::optional<std::string> on_failure;
    bool ends_run;
  };
  // An absent rule, "" and "exit" end the run, and the other texts tried here let it continue.
  // "Exit" is among those, so the comparison is case-sensitive.
  const Rule rules[] = {{std::nullopt, true}, {"", true}, {"exit", true}, {"continue", false}, {"Exit", false}};

  for (const Failure& f : failures) {
    for (const Rule& rule : rules) {
      SCOPED_TRACE(f.name + " / on_failure " + (rule.on_failure ? "\"" + *rule.on_failure + "\"" : "absent"));
      std::int64_t job = Seed(JobSpec{.steps = {{"bad", f.sql, f.expectation, std::nullopt, rule.on_failure},
                                                {"next", "SELECT 2 AS n"}}});
      RunOutcome outcome = ExecuteJob(Context::Background(), job, run_id_);
      auto done = recorder_.finished(run_id_);
      ASSERT_FALSE(done.empty());
      Report bad = done[0];
      ASSERT_TRUE(bad.fields.has_value());
      // Read from the fields because the report's own message gets " (continuing)" appended when
      // the run goes on, while error_message stays the bare text.
      const std::string text = (*bad.fields)["error_message"].get<std::string>();
      if (f.message) {
        EXPECT_EQ(text, *f.message);
      }
      EXPECT_TRUE(text.starts_with(f.message_prefix)) << text;
      EXPECT_FALSE(text.empty());
      if (f.error_code) {
        EXPECT_EQ((*bad.fields)["error_code"], *f.error_code);
      } else {
        // Here the statement itself worked and only the expectation was not met, so there is no
        // error code.
        EXPECT_FALSE(bad.fields->contains("error_code"));
      }
      // An expectation that cannot be evaluated counts as not met: expect_ok is false for it too,
      // and expect_message repeats the error text.
      if (f.expectation) {
        EXPECT_EQ((*bad.fields)["expect_ok"], false);
        EXPECT_EQ((*bad.fields)["expect_message"], text);
      } else {
        EXPECT_FALSE(bad.fields->contains("expect_ok"));
      }

      if (rule.ends_run) {
        EXPECT_EQ(bad.status, "error");
        EXPECT_EQ(bad.message, text);
        EXPECT_EQ(done.size(), 1u);  // the next step is never reported
        EXPECT_EQ(recorder_.started(run_id_), std::vector<int>{0});
        EXPECT_EQ(outcome.status, "error");
        EXPECT_EQ(outcome.message, text);
        ASSERT_TRUE(outcome.error.has_value());
        // For "expectation cannot be evaluated", the text minus "expectation error: " must equal
        // the run's error. For the failing statement the prefix is empty, so the whole text is
        // compared. The unmet expectation has a fixed short error, since its message spells out
        // expected and received values.
        std::string run_error = f.run_error.empty() ? text.substr(f.message_prefix.size()) : f.run_error;
        EXPECT_EQ(outcome.error->message(), run_error);
      } else {
        EXPECT_EQ(bad.status, "warning");
        EXPECT_EQ(bad.message, text + " (continuing)");
        ASSERT_EQ(done.size(), 2u);
        EXPECT_EQ(done[1].status, "success");
        EXPECT_EQ(outcome.status, "success");
        EXPECT_EQ(outcome.message, "completed");
        EXPECT_FALSE(outcome.error.has_value());
      }
    }
  }
}

// The first step must succeed under the largest possible limit, the second must be stopped after
// its 1 second, and the third must never be reported.
TEST_P(ExecutorBackendTest, TimeLimitEndsLongStep) {
  // A limit far beyond any duration's range must not wrap into the past.
  std::int64_t job = Seed(JobSpec{.steps = {
                                      {"huge limit", "SELECT 1 AS n", std::nullopt, std::nullopt, std::nullopt,
                                       std::numeric_limits<std::int64_t>::max()},
                                      {"long", target_.long_sql, std::nullopt, std::nullopt, std::nullopt, 1},
                                      {"after", "SELECT 3"},
                                  }});
  auto begin = std::chrono::steady_clock::now();
  RunOutcome outcome = ExecuteJob(Context::Background(), job, run_id_);
  // 20 s is less than both the 30 s sleep of the PostgreSQL statement and the 30 s given to
  // SetExecutorDefaults, so a run that ends in time was stopped by the step's own limit.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);

  auto done = recorder_.finished(run_id_);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].status, "success");
  EXPECT_EQ(done[1].status, "error");
  EXPECT_EQ(done[1].message, "context deadline exceeded");
  EXPECT_EQ((*done[1].fields)["error_code"], "sql_error");
  // The failed query still reports a row count of 0, unlike a canceled step, which has no fields.
  EXPECT_EQ((*done[1].fields)["rows_count"], 0);
  EXPECT_EQ(outcome.status, "error");
  EXPECT_EQ(outcome.message, "context deadline exceeded");
}

// Cancels a run at four different moments and expects the same outcome each time, "canceled" with
// the context's error. What varies is which step carries the canceled report, and whether that
// step had been reported as started.
TEST_P(ExecutorBackendTest, CancelEndsRunCanceled) {
  struct Case {
    std::string name;
    std::int64_t retries;
    std::vector<StepSpec> steps;
    // When to cancel: at the report of this step index (started or
    // finished), after a delay; -1 cancels before the run.
    int at_index;
    bool at_start;
    std::chrono::milliseconds delay;
    int canceled_index;  // -1: no step report at all
    // Compared with the last started index, so it separates a step stopped midway from one that
    // was canceled before it began.
    bool canceled_was_started;
  };
  // The delays have to land inside the phase they aim at: 300 ms into a statement that does not
  // end by itself, and 200 ms into a wait of at least 500 ms after the first failed attempt. A
  // shorter wait in the engine would need a shorter delay here.
  const Case cases[] = {
      {"during a statement, whatever its rule",
       0,
       {{"quick", "SELECT 1"},
        {"long", target_.long_sql, std::nullopt, std::nullopt, "continue"},
        {"after", "SELECT 3"}},
       1, true, 300ms, 1, true},
      {"during the wait between attempts",
       1,
       {{"quick", "SELECT 1"}, {"failing", "SELECT * FROM " + table_ + "_missing"}, {"after", "SELECT 3"}},
       1, true, 200ms, 1, true},
      {"before a step begins", 0, {{"quick", "SELECT 1"}, {"second", "SELECT 2"}}, 0, false, 0ms, 1, false},
      {"before the session opens", 0, {{"quick", "SELECT 1"}}, -1, false, 0ms, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetExecutorDefaults(30s, c.retries, 100);
    std::int64_t job = Seed(JobSpec{.steps = c.steps});
    auto run_ctx = base::WithCancel(Context::Background());
    // Declared after run_ctx so that it is destroyed first: the jthread joins in its destructor,
    // and its thread uses run_ctx by reference.
    std::jthread canceller;
    if (c.at_index < 0) run_ctx.cancel();
    recorder_.hook = [&](const Report& r) {
      if (r.index != c.at_index || r.started != c.at_start) return;
      // Cancelling right in the hook means the context is already canceled when the report call
      // returns, so the next step is certain to see it. A second thread would race with the start
      // of that step.
      if (c.delay == 0ms) return run_ctx.cancel();
      // The delayed cancel needs a thread of its own: the hook runs on the reporting thread, and
      // sleeping there would hold back the very statement that is to be interrupted.
      canceller = std::jthread([&, delay = c.delay] {
        std::this_thread::sleep_for(delay);
        run_ctx.cancel();
      });
    };
    RunOutcome outcome = ExecuteJob(run_ctx.ctx, job, run_id_);
    // The hook refers to locals of this loop pass, while recorder_ lives on to the next one.
    recorder_.hook = nullptr;

    EXPECT_EQ(outcome.status, "canceled");
    EXPECT_EQ(outcome.message, "canceled");
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->message(), "context canceled");
    auto done = recorder_.finished(run_id_);
    if (c.canceled_index < 0) {
      EXPECT_TRUE(recorder_.reports(run_id_).empty());
      continue;
    }
    // Every step up to and including the canceled one has a finish report and the later ones have
    // none. For canceled_index 1 that makes two reports, and "after" does not appear.
    ASSERT_EQ(done.size(), static_cast<std::size_t>(c.canceled_index) + 1);
    const Report& canceled = done.back();
    EXPECT_EQ(canceled.index, c.canceled_index);
    EXPECT_EQ(canceled.status, "canceled");
    EXPECT_EQ(canceled.message, "canceled");
    EXPECT_FALSE(canceled.fields.has_value());
    auto started = recorder_.started(run_id_);
    // In "before a step begins" only step 0 was started, but step 1 gets the canceled report: 0 ==
    // 1 is false, matching the case. A finish report can therefore arrive without a start report.
    EXPECT_EQ(started.back() == c.canceled_index, c.canceled_was_started);
    for (std::size_t i = 0; i + 1 < done.size(); ++i) EXPECT_EQ(done[i].status, "success");
  }
}

// A session runner that notes when each statement was sent.
class CountingSession : public sqlrunner::SessionRunner {
 public:
  // Keeps only a reference, so the wrapped session must outlive this object.
  explicit CountingSession(sqlrunner::SessionRunner& inner) : inner_(inner) {}
  base::Result<std::int64_t> Exec(const Context& ctx, std::string_view sql, const sqlrunner::Args& args) override {
    // Noted before the statement is passed on, so a statement that fails counts as sent too.
    sent.push_back(std::chrono::steady_clock::now());
    return inner_.Exec(ctx, sql, args);
  }
  sqlrunner::QueryResult Query(const Context& ctx, std::string_view sql, const sqlrunner::Args& args,
                               std::int64_t row_cap) override {
    sent.push_back(std::chrono::steady_clock::now());
    return inner_.Query(ctx, sql, args, row_cap);
  }
  std::vector<std::chrono::steady_clock::time_point> sent;

 private:
  sqlrunner::SessionRunner& inner_;
};

// Calls runSQLSteps directly instead of ExecuteJob, because only then can CountingSession sit
// between the loop and the real session and see every attempt.
TEST_P(ExecutorBackendTest, FailedStatementsAreRetriedAfterAWait) {
  struct Case {
    std::string name;
    std::int64_t retries;
    std::string sql;
    // Statements that reach the session, with attempts that fail before sending left out.
    std::size_t sends;
    // Waits between attempts. A step whose variable is missing sends nothing, yet with one retry
    // it still waits once.
    int waits;
    std::string error;  // empty: any database error; none when succeeded
    bool succeeds;
  };
  const std::string missing = "SELECT * FROM " + table_ + "_missing";
  const Case cases[] = {
      {"failure with one retry", 1, missing, 2, 1, "", false},
      {"failure without retries", 0, missing, 1, 0, "", false},
      {"unbound variable is sent nowhere", 1, "SELECT ${x}", 0, 1, "missing variable: x", false},
      {"success is not repeated", 1, "UPDATE " + table_ + " SET label = 'c' WHERE id = 1", 1, 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetExecutorDefaults(30s, c.retries, 100);
    db::models::ActionStep step;
    step.Name = "step";
    step.SqlText = c.sql;
    const std::string run = Unique("loop");
    Vars vars;
    // Starts as a success, so the failing cases show that the loop changed it and the last case
    // that it left it alone.
    RunOutcome outcome{"success", "completed", std::nullopt};
    std::vector<std::chrono::steady_clock::time_point> sent;
    auto begin = std::chrono::steady_clock::now();
    auto st = sqlrunner::LocalRunner().RunInSession(
        Context::Background(), target_.driver, target_.dsn, [&](sqlrunner::SessionRunner& s) {
          CountingSession counting(s);
          auto r = runSQLSteps(counting, {step}, Context::Background(), 7, run, target_.driver, vars, outcome);
          // Copied out because the counting session ends with this lambda.
          sent = counting.sent;
          return r;
        });
    auto elapsed = std::chrono::steady_clock::now() - begin;
    // A failed step is reported through `outcome`, not through the return value, so the session
    // call succeeds in the failing cases as well.
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(sent.size(), c.sends);
    // Only a lower bound: one wait means at least 500 ms, while a slow machine may take any time
    // longer.
    EXPECT_GE(elapsed, c.waits * 500ms);
    if (sent.size() == 2) {
      EXPECT_GE(sent[1] - sent[0], 500ms);
    }
    auto done = recorder_.finished(run);
    // One finish report however many attempts were made; retries do not show up as separate
    // reports.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, c.succeeds ? "success" : "error");
    EXPECT_EQ(outcome.status, c.succeeds ? "success" : "error");
    if (!c.error.empty()) {
      EXPECT_EQ(done[0].message, c.error);
      EXPECT_EQ((*done[0].fields)["error_message"], c.error);
      EXPECT_EQ((*done[0].fields)["executed_code"], "");
      // Binding failed, so there are no arguments to show: null here, against the empty list of a
      // statement that simply takes none.
      EXPECT_TRUE((*done[0].fields)["executed_args"].is_null());
    }
  }
}

// The last argument names the instances after their parameter, so a backend can be picked by
// filtering on /sqlite or /postgres.
INSTANTIATE_TEST_SUITE_P(Backends, ExecutorBackendTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// On PostgreSQL a sequence counts the statements that reached the server,
// whatever became of them.
TEST_F(ExecutorTest, RetriesReachTheServerOnPostgres) {
  ORVALIS_REQUIRE_SERVICE(dsn, "ORVALIS_TEST_PG_DSN");
  target_ = {"postgres", dsn, ""};
  const std::string seq = Unique("attempts");
  Sql("CREATE SEQUENCE " + seq);
  for (std::int64_t retries : {0, 1, 2}) {
    SCOPED_TRACE(retries);
    SetExecutorDefaults(30s, retries, 100);
    // Starts the count again for each number of retries, so that the next value drawn is 1.
    Sql("ALTER SEQUENCE " + seq + " RESTART WITH 1");
    // The value is drawn before the division fails, and PostgreSQL does not take sequence values
    // back when a statement fails, so each attempt leaves its mark. With 2 retries the attempts
    // draw 1, 2 and 3, and the read below gets 4, which is retries + 2.
    std::int64_t job = Seed(JobSpec{.steps = {{"divide", "SELECT nextval('" + seq + "') / 0"}}});
    RunOutcome outcome = ExecuteJob(Context::Background(), job, run_id_);
    EXPECT_EQ(outcome.status, "error");
    const std::string read = "SELECT nextval('" + seq + "') AS n";
    auto r = sqlrunner::LocalRunner().Query(Context::Background(), "postgres", dsn, read, {}, 1);
    ASSERT_FALSE(r.error.has_value()) << r.error->message();
    EXPECT_EQ(r.rows_sample.at(0).at("n"), sqlutil::Value(retries + 2));  // attempts + this read
  }
  Sql("DROP SEQUENCE " + seq);
}

// Covers the reasons a run can end before its first step. In each of them the run is an error with
// a short message for the outcome and a detailed error, and no step is reported.
TEST_F(ExecutorTest, RunEndsBeforeAnyStepWhenItCannotStart) {
  struct Case {
    std::string name;
    JobSpec spec;
    bool job_exists;
    std::string message;
    std::string error_contains;
    // Shows how far the run came: 2 when the failure follows the pre-creation of the step rows, 0
    // when the job or its connection could not be loaded first.
    std::size_t step_rows;
  };
  const std::vector<StepSpec> steps = {{"one", "SELECT 1"}, {"two", "SELECT 2"}};
  const Case cases[] = {
      {"job missing", JobSpec{.steps = steps}, false, "failed to load job", "record not found", 0},
      {"no connection", JobSpec{.steps = steps, .with_connection = false}, true, "missing connection id",
       "missing connection_id", 0},
      {"connection row missing", JobSpec{.steps = steps, .connection_row = false}, true, "failed to load connection",
       "record not found", 0},
      {"address cannot be decrypted", JobSpec{.steps = steps, .stored_dsn = "enc:AAAAbm90IGEgY2lwaGVy"}, true,
       "failed to decrypt connection dsn", "decrypt connection dsn", 0},
      {"agent not connected", JobSpec{.steps = steps, .agent_uuid = "  agent-7  "}, true, "agent not connected",
       "agent not connected", 2},
      // No address: never a throw-away database or the client's defaults.
      {"empty address", JobSpec{.steps = steps, .stored_dsn = ""}, true, "empty DSN", "empty DSN", 2},
      {"empty address through an agent", JobSpec{.steps = steps, .stored_dsn = " ", .agent_uuid = "agent-7"}, true,
       "empty DSN", "empty DSN", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureLog logs(log::Level::kInfo);
    std::int64_t job = Seed(c.spec);
    // The store holds only a few jobs, so an id 500 higher stands for a job that does not exist.
    RunOutcome outcome = ExecuteJob(Context::Background(), c.job_exists ? job : job + 500, run_id_);
    EXPECT_EQ(outcome.status, "error");
    EXPECT_EQ(outcome.message, c.message);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_NE(outcome.error->message().find(c.error_contains), std::string::npos) << outcome.error->message();
    EXPECT_TRUE(recorder_.reports(run_id_).empty());
    auto rows = StepRows();
    EXPECT_EQ(rows.size(), c.step_rows);
    for (const auto& row : rows) EXPECT_EQ(row.Status, "queued");
    // The id is stored with spaces around it in one case and must be logged trimmed. The line is
    // expected for the empty address as well, so the agent runner is chosen before the address is
    // refused.
    if (c.spec.agent_uuid) {
      EXPECT_TRUE(logs.Contains("msg=\"using agent runner\"") && logs.Contains("agent_id=agent-7"));
    }
    // The address of the job's database must not appear in the log, whatever the reason for the
    // failure.
    EXPECT_FALSE(logs.Contains(target_.dsn));
  }
}

// The second ExecuteJob uses the same run row and must find the rows of the first: two rows, not
// four. The undefined variable does not stop the pre-creation; that step's row just gets no
// statement.
TEST_F(ExecutorTest, StepRowsArePrecreatedOncePerRun) {
  std::int64_t job = Seed(JobSpec{.steps = {{"one", "SELECT 1"}, {"two", "SELECT ${undefined}"}}});
  ExecuteJob(Context::Background(), job, run_id_);
  ExecuteJob(Context::Background(), job, run_id_);
  auto rows = StepRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].SqlText, "SELECT 1");
  EXPECT_EQ(rows[1].SqlText, "");

  // Without a run row the steps still run; the recorder makes the rows.
  log::CaptureLog logs(log::Level::kWarn);
  std::int64_t orphan = Seed(JobSpec{.steps = {{"one", "SELECT 1"}}, .with_run_row = false});
  RunOutcome outcome = ExecuteJob(Context::Background(), orphan, run_id_);
  EXPECT_EQ(outcome.status, "success");
  EXPECT_TRUE(logs.Contains("precreate steps: load run id failed"));
  EXPECT_EQ(recorder_.finished(run_id_).size(), 1u);
}

// Four statements show what decides the shape of a report: the row cap, an empty result, a text
// that does not start like a query, and variables with and without a value.
TEST_F(ExecutorTest, QueriesKeepAtMostTheRowCapAndOtherStatementsReportRowsAffected) {
  SetExecutorDefaults(30s, 0, 100);
  std::int64_t job = Seed(JobSpec{
      .steps = {{"capped", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 250) "
                           "SELECT x FROM c"},
                {"empty", "SELECT 1 AS n WHERE 1 = 0"},
                {"comment first", "-- note\nselect 1"},
                {"variables", "SELECT ${region} AS region, ${limit} AS lim"}},
      .vars = {{"region", "eu"}, {"limit", std::nullopt}},
  });
  RunOutcome outcome = ExecuteJob(Context::Background(), job, run_id_);
  EXPECT_EQ(outcome.status, "success");
  auto done = recorder_.finished(run_id_);
  ASSERT_EQ(done.size(), 4u);

  Json capped = *done[0].fields;
  // The query yields 250 rows and the cap is 100, so the count is of the rows kept, not of those
  // the statement would return; the last one kept has x = 100.
  EXPECT_EQ(capped["rows_count"], 100);
  EXPECT_EQ(capped["result_lines"].size(), 100u);
  EXPECT_EQ(capped["result_lines"].back(), Json({{"x", 100}}));

  EXPECT_EQ((*done[1].fields)["rows_count"], 0);
  // An empty result is told by rows_count 0 alone; there is no empty list of lines.
  EXPECT_FALSE(done[1].fields->contains("result_lines"));

  // The leading comment hides the `select` from isSelectLike, so the statement is treated as one
  // that changes data and reports affected rows.
  EXPECT_TRUE(done[2].fields->contains("rows_affected"));
  EXPECT_FALSE(done[2].fields->contains("rows_count"));

  // A variable stored without a value is bound as null; it is neither treated as missing nor
  // turned into an empty text.
  EXPECT_EQ((*done[3].fields)["executed_args"], Json::parse(R"(["eu", null])"));
  EXPECT_EQ((*done[3].fields)["result_lines"], Json::parse(R"([{"region": "eu", "lim": null}])"));
}

// The action holds an SQL, a shell and a web-task step and the job names a
// connection of each kind, so the step that is reported shows which loop
// ran: "shell" in either field wins over "webtask", and only then SQL.
TEST_F(ExecutorTest, ShellAndWebTaskWorkLeaveTheSqlPath) {
  struct Case {
    std::string action_type;
    std::string target_kind;
    std::string reported_step;
  };
  const Case cases[] = {
      {"database", "shell", "shell step"},
      {"webtask", "database", "web step"},
      {"shell", "webtask", "shell step"},
      {"webtask", "shell", "shell step"},
      {"database", "database", "sql step"},
  };
  auto& q = store_.q();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action_type + "/" + c.target_kind);
    std::int64_t job_id =
        Seed(JobSpec{.steps = {{"sql step", "SELECT 1"}}, .action_type = c.action_type, .target_kind = c.target_kind});
    // Seed returns only the job's id, and the extra steps must hang on the same action.
    auto job = Must(q.Job.Where(q.Job.ID.Eq(job_id)).First(), "job");

    db::models::ShellActionStep shell_step;
    shell_step.ActionID = job.ActionID;
    shell_step.StepOrder = 10;
    shell_step.Name = "shell step";
    shell_step.RunMode = "command";
    shell_step.Command = "true";
    shell_step.ShellPath = "";
    shell_step.OutputCaptureMaxBytes = 65536;
    shell_step.OutputTruncation = "tail";
    Must(q.ShellActionStep.Create(shell_step), "create shell step");
    db::models::ShellConnection shell;
    shell.Name = Unique("shell");
    shell.Mode = "localhost";
    shell.AutoCheckEnabled = 0;
    shell.Enabled = true;
    Must(q.ShellConnection.Create(shell), "create shell connection");

    db::models::WebtaskActionStep web_step;
    web_step.ActionID = job.ActionID;
    web_step.StepOrder = 10;
    web_step.Name = "web step";
    web_step.Method = "GET";
    web_step.URL = "/";
    Must(q.WebtaskActionStep.Create(web_step), "create web step");
    db::models::WebtaskConnection web;
    web.Name = Unique("web");
    web.BaseURL = "http://127.0.0.1:" + std::to_string(testutil::FreePort());  // refused: the step still reports
    web.AuthType = "none";
    web.AutoCheckEnabled = 0;
    web.AutoCheckIntervalSeconds = 0;
    web.Enabled = true;
    Must(q.WebtaskConnection.Create(web), "create web connection");
    // Seed has already stored the job with its SQL connection, so the two other connections are
    // added afterwards. All three are then present, and a missing connection cannot be what
    // decides the path.
    Must(q.Job.Where(q.Job.ID.Eq(job_id))
             .UpdateSimple({q.Job.ShellConnectionID.Value(*shell.ID), q.Job.WebtaskConnectionID.Value(*web.ID)}),
         "link connections");

    // The outcome is ignored because the web step cannot reach its server; the test asks only
    // which step was reported.
    ExecuteJob(Context::Background(), job_id, run_id_);
    auto done = recorder_.finished(run_id_);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].name, c.reported_step);
  }
}

// Leading whitespace is skipped and case ignored, but nothing else is parsed: "Select1" counts
// although no word ends there, while a comment or a parenthesis in front does not. "show" needs a
// plain space after it, so a tab or line break makes the answer false.
TEST(IsSelectLike, OnlyThePrefixCounts) {
  struct Case {
    std::string sql;
    bool select_like;
  };
  const Case cases[] = {
      {"  SELECT 1", true},         {"Select1", true},         {"WITH x AS (SELECT 1) SELECT * FROM x", true},
      {"show tables", true},        {"show\ttables", false},   {"show\ntables", false},
      {"-- note\nselect 1", false}, {"(SELECT 1)", false},     {"values (1)", false},
      {"explain select 1", false},  {"pragma user_version", false}, {"", false},
      {"\n\tselect 1\n", true},     {"UPDATE t SET x = 1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isSelectLike(c.sql), c.select_like) << c.sql;
}

}  // namespace
}  // namespace orvalis::execution
