/*
 * Checks how reports to the run recorder become rows of job_runs, job_run_steps and
 * job_run_events. Each test sends reports through the recorder, then reads the stored rows back
 * through the query object and compares columns, events, log lines or cache sizes. Reports can
 * still be waiting on the store's writer when a call returns, so tests call Flush or finish the
 * run before reading what steps left behind. A fake clock makes stored times comparable by
 * equality, and the last test reopens the store to act out a restart.
 */
#include "internal/jobrun/recorder.h"

#include <gtest/gtest.h>

#include "internal/jobrun/test_fixture.h"
#include "internal/log/log_capture.h"

namespace orvalis::jobrun {
namespace {

using namespace std::chrono;
using testing::AddJob;
using testing::RunRow;
using testing::StepRows;

// Member order matters: q_ refers into store_, and rec_ keeps using both q_ and clock_. Members
// are destroyed in reverse, so the recorder stops its work before the clock and the store go away.
class Recorder : public ::testing::Test {
 protected:
  base::FakeClock clock_{sys_days(year{2026} / 3 / 7) + hours(14)};
  db::testing::ScratchStore store_;
  db::Query& q_ = store_.q();
  RunRecorder rec_{q_, clock_};

  // A failed query is reported as a test failure and answered with an empty list, so the caller
  // never dereferences an error result.
  std::vector<db::models::JobRunEvent> Events(std::int64_t runID) {
    auto rows = q_.JobRunEvent.Where(q_.JobRunEvent.RunID.Eq(runID)).Find();
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<db::models::JobRunEvent>{};
  }
};

TEST_F(Recorder, QueuedRowTakesTheJobSnapshotAndTheTrigger) {
  std::int64_t db_job = AddJob(q_, "sql", [](auto& j) { j.ConnectionID = 4; });
  std::int64_t shell_job = AddJob(q_, "sh", [](auto& j) {
    j.TargetKind = "shell";
    j.ConnectionID.reset();
    j.ShellConnectionID = 5;
  });
  std::int64_t web_job = AddJob(q_, "web", [](auto& j) {
    j.TargetKind = "webtask";
    j.ConnectionID.reset();
    j.WebtaskConnectionID = 6;
  });
  struct Case {
    std::string uid;
    std::int64_t job;
    std::int64_t user;
    std::string source;
    // The three expected columns are null where the report carried nothing: user 0 and source ""
    // must both come back as nullopt, while 7 and "manual" are stored as given.
    std::optional<std::int64_t> triggered_by;
    std::optional<std::string> trigger_source;
    std::optional<std::string> job_name;
  };
  std::vector<Case> cases = {
      {"aaaa-0001", db_job, 0, "", std::nullopt, std::nullopt, "sql"},   // the scheduler
      {"aaaa-0002", db_job, 7, "manual", 7, "manual", "sql"},            // a user
      {"aaaa-0003", shell_job, 0, "", std::nullopt, std::nullopt, "sh"},
      {"aaaa-0004", web_job, 0, "", std::nullopt, std::nullopt, "web"},
      {"aaaa-0005", 999, 0, "", std::nullopt, std::nullopt, std::nullopt},  // job gone: row written anyway
  };
  for (const auto& c : cases) {
    rec_.RLOnRunQueued(c.job, c.uid, c.user, c.source);
    auto row = RunRow(q_, c.uid);
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(row.Status, "queued");
    EXPECT_EQ(row.JobID, c.job);
    EXPECT_EQ(row.QueuedAt, clock_.Now());
    EXPECT_EQ(row.TriggeredBy, c.triggered_by);
    EXPECT_EQ(row.TriggerSource, c.trigger_source);
    EXPECT_EQ(row.JobName, c.job_name);
  }
  // Each target kind fills its own connection column, so the ids differ (4, 5, 6) to show a mix-up
  // between the columns.
  auto sql = RunRow(q_, "aaaa-0001");
  EXPECT_EQ(sql.ConnectionID, 4);
  EXPECT_EQ(sql.ConnectionKind, "database");
  EXPECT_EQ(sql.ActionID, 11);
  EXPECT_EQ(RunRow(q_, "aaaa-0003").ShellConnectionID, 5);
  EXPECT_EQ(RunRow(q_, "aaaa-0004").WebtaskConnectionID, 6);
  // Job 999 was never added, so there is nothing to copy a kind from and the column stays null.
  EXPECT_EQ(RunRow(q_, "aaaa-0005").ConnectionKind, std::nullopt);
}

TEST_F(Recorder, AStoredIdentifierIsNeverTakenOver) {
  std::int64_t job = AddJob(q_);
  ASSERT_TRUE(rec_.PersistRunQueued(job, "bbbb-0001", 0, ""));
  // Finishing the run gives the stored row a final status, so a takeover by the second attempt
  // would show as a change back to "queued".
  rec_.RLOnRunFinished(job, "bbbb-0001", "success", "completed");

  RunRecorder later(q_, clock_);  // as after a restart: nothing cached
  auto again = later.PersistRunQueued(job, "bbbb-0001", 3, "manual");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kRunUIDTaken));

  log::CaptureLog logs;
  // This path returns nothing, so the refusal can only be seen in the log.
  later.RLOnRunQueued(job, "bbbb-0001", 3, "manual");
  EXPECT_TRUE(logs.Contains("msg=\"persist run queued\""));
  // A refused run must leave no cached id; otherwise later reports under this identifier would be
  // written to the old run's row.
  EXPECT_EQ(later.CacheSizes().first, 0u);
  auto old = RunRow(q_, "bbbb-0001");
  EXPECT_EQ(old.Status, "success");
  EXPECT_EQ(old.TriggeredBy, std::nullopt);
}

// An engine-like run: pre-created step rows for two steps, a third step
// without one, reports in the engine's order.
TEST_F(Recorder, RunStepAndEventRowsOfAWholeRun) {
  std::int64_t job = AddJob(q_);
  const std::string uid = "cccc-0001";
  rec_.RLOnRunQueued(job, uid, 0, "");
  clock_.Advance(seconds(1));
  rec_.RLOnRunStarted(job, uid);
  // The start report may still be on the writer; without this the row could still read "queued".
  rec_.Flush();
  auto run = RunRow(q_, uid);
  ASSERT_TRUE(run.ID);
  EXPECT_EQ(run.Status, "running");
  EXPECT_EQ(run.StartedAt, clock_.Now());
  // Stored step orders count from 1 while reports count from 0: report index 0 belongs to order 1,
  // and index 2, which has no row here, must create order 3.
  for (int order : {1, 2}) {
    db::models::JobRunStep pre;
    pre.RunID = *run.ID;
    pre.StepOrder = order;
    pre.StepName = "planned";
    pre.Status = "queued";
    ASSERT_TRUE(q_.JobRunStep.Create(pre));
  }
  rec_.RLOnStepStarted(job, uid, 0, "load");
  rec_.RLOnStepFinished(job, uid, 0, "load", "success", "",
                        base::Json{{"rows_affected", 5}, {"rows_count", 2}, {"executed_code", "UPDATE t SET a=1"}});
  rec_.RLOnStepStarted(job, uid, 1, "check");
  rec_.RLOnStepFinished(job, uid, 1, "check", "warning", "expectation failed", base::Json{{"rows_affected", 2.9}});
  rec_.RLOnStepStarted(job, uid, 2, "notify");
  rec_.RLOnStepFinished(job, uid, 2, "notify", "canceled", "canceled", std::nullopt);
  clock_.Advance(seconds(1));
  // No Flush is needed after this call, because a run's finish waits for that run's earlier
  // reports as well as its own.
  rec_.RLOnRunFinished(job, uid, "canceled", "canceled");

  run = RunRow(q_, uid);
  EXPECT_EQ(run.Status, "canceled");
  EXPECT_EQ(run.Message, "canceled");
  EXPECT_EQ(run.FinishedAt, clock_.Now());
  EXPECT_EQ(run.RowsAffected, 7);  // 5 + 2 (fraction cut), the third step reported none

  auto steps = StepRows(q_, *run.ID);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].StepName, "load");  // the pre-created row, renamed
  EXPECT_EQ(steps[0].Status, "success");
  EXPECT_EQ(steps[0].SqlText, "UPDATE t SET a=1");
  EXPECT_EQ(steps[1].Status, "warning");
  EXPECT_EQ(steps[1].ErrorMessage, std::nullopt);  // only an error takes the message
  EXPECT_EQ(steps[2].StepOrder, 3);                 // inserted at its start
  EXPECT_EQ(steps[2].Status, "canceled");
  EXPECT_EQ(steps[2].RowsAffected, std::nullopt);

  // Maps generated step ids to step orders, so the expected event list does not depend on ids.
  std::map<std::int64_t, std::int64_t> order_of;
  for (const auto& st : steps) order_of[*st.ID] = *st.StepOrder;
  std::vector<std::string> events;
  for (const auto& e : Events(*run.ID)) {
    // An event without a step id belongs to the run itself.
    std::string where = e.StepID ? "step " + std::to_string(order_of[*e.StepID]) : "run";
    events.push_back(where + " " + e.Kind.value_or("") + " " + e.Message.value_or("<null>"));
  }
  // The list is compared whole, so it also proves that queueing and starting a run add no event. A
  // step finished with an empty message yields a null one, as step 1 shows.
  EXPECT_EQ(events, (std::vector<std::string>{"step 1 info step started", "step 1 info <null>",
                                               "step 2 info step started", "step 2 info expectation failed",
                                               "step 3 info step started", "step 3 info canceled",
                                               "run info canceled"}));
  // Finishing must drop the run's id and its step ids from both caches, or they would grow with
  // every run.
  EXPECT_EQ(rec_.CacheSizes(), (std::pair<std::size_t, std::size_t>{0, 0}));
}

TEST_F(Recorder, FinishedStepFieldsMapOntoColumns) {
  std::int64_t job = AddJob(q_);
  struct Case {
    std::string name;
    std::string status;
    std::string message;
    base::Json fields;
    // Receives the stored step row, so each case checks just the columns its fields should touch.
    std::function<void(const db::models::JobRunStep&)> check;
  };
  std::vector<Case> cases = {
      {"counts as numbers", "success", "", {{"rows_count", 12}, {"rows_affected", -3}},
       [](const auto& s) {
         EXPECT_EQ(s.RowsCount, 12);
         EXPECT_EQ(s.RowsAffected, -3);
       }},
      {"counts of other types are 0", "success", "", {{"rows_count", "12"}, {"rows_affected", nullptr}},
       [](const auto& s) {
         // A count key that is present but not a number still writes 0; the text "12" is not
         // parsed.
         EXPECT_EQ(s.RowsCount, 0);
         EXPECT_EQ(s.RowsAffected, 0);
       }},
      {"expectation outcome", "success", "",
       {{"expectation", {{"op", "eq"}}}, {"expect_ok", true}, {"expect_message", "ok"}},
       [](const auto& s) {
         EXPECT_EQ(s.Expectation, (base::Json{{"op", "eq"}}));
         EXPECT_EQ(s.ExpectOk, true);
         EXPECT_EQ(s.ExpectMessage, "ok");
       }},
      {"wrong types leave columns alone", "success", "",
       {{"expectation", "eq"}, {"expect_ok", "true"}, {"expect_message", ""}, {"error_code", 5}},
       [](const auto& s) {
         // Unlike the counts, these columns stay null on a wrong type, and an empty expect_message
         // is treated the same way.
         EXPECT_EQ(s.Expectation, std::nullopt);
         EXPECT_EQ(s.ExpectOk, std::nullopt);
         EXPECT_EQ(s.ExpectMessage, std::nullopt);
         EXPECT_EQ(s.ErrorCode, std::nullopt);
       }},
      {"texts keep empty values", "success", "",
       {{"executed_code", ""}, {"command_text", "ls"}, {"script_text", "echo"}, {"shell_path", "/bin/sh"},
        {"working_dir", "/tmp"}},
       [](const auto& s) {
         // An empty executed_code is stored as an empty text, not as null.
         EXPECT_EQ(s.SqlText, "");
         EXPECT_EQ(s.CommandText, "ls");
         EXPECT_EQ(s.ScriptText, "echo");
         EXPECT_EQ(s.ShellPath, "/bin/sh");
         EXPECT_EQ(s.WorkingDir, "/tmp");
       }},
      {"error message from the report", "error", "timeout", {{"result_lines", {"a"}}},
       [](const auto& s) {
         EXPECT_EQ(s.ErrorMessage, "timeout");
         // A field without a column of its own, here result_lines, is kept in the details.
         EXPECT_EQ(s.Details, (base::Json{{"result_lines", {"a"}}}));
       }},
      {"error message from the fields wins", "error", "timeout", {{"error_message", "syntax"}, {"error_code", "42601"}},
       [](const auto& s) {
         // Both sources are present, "timeout" from the report and "syntax" from the fields, and
         // the fields take precedence.
         EXPECT_EQ(s.ErrorMessage, "syntax");
         EXPECT_EQ(s.ErrorCode, "42601");
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string uid = "dddd-000" + std::to_string(i);
    rec_.RLOnRunQueued(job, uid, 0, "");
    rec_.RLOnStepStarted(job, uid, 0, "s");
    rec_.RLOnStepFinished(job, uid, 0, "s", c.status, c.message, c.fields);
    // These runs are never finished, so nothing else waits for the step reports to be stored.
    rec_.Flush();
    auto steps = StepRows(q_, *RunRow(q_, uid).ID);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].Status, c.status);
    c.check(steps[0]);
  }
}

TEST_F(Recorder, ReportsForAnUnknownRunAreLoggedNotWritten) {
  log::CaptureLog logs;
  // No queued report came first, so neither the cache nor the store has an id for this run.
  rec_.RLOnStepStarted(1, "eeee-0001", 0, "s");
  rec_.RLOnStepFinished(1, "eeee-0001", 0, "s", "success", "", std::nullopt);
  rec_.RLOnRunFinished(1, "eeee-0001", "success", "completed");
  EXPECT_TRUE(logs.Contains("msg=\"missing run id for step start\""));
  EXPECT_EQ(*q_.JobRunStep.Count(), 0);
  EXPECT_EQ(*q_.JobRunEvent.Count(), 0);
}

TEST_F(Recorder, RunsLeftOpenAreFinishedAtTheNextStart) {
  std::int64_t job = AddJob(q_);
  rec_.RLOnRunQueued(job, "ffff-0001", 0, "");  // never started
  rec_.RLOnRunQueued(job, "ffff-0002", 0, "");  // mid-step
  rec_.RLOnRunStarted(job, "ffff-0002");
  rec_.RLOnStepStarted(job, "ffff-0002", 0, "done");
  rec_.RLOnStepFinished(job, "ffff-0002", 0, "done", "success", "", std::nullopt);
  rec_.RLOnStepStarted(job, "ffff-0002", 1, "busy");
  rec_.RLOnRunQueued(job, "ffff-0003", 0, "");  // finished before the stop
  rec_.RLOnRunFinished(job, "ffff-0003", "success", "completed");

  store_.Reopen();
  // Moves the clock on so that a finish time equal to Now() can only come from closing the runs,
  // not from their earlier reports.
  clock_.Advance(hours(2));
  auto closed = FinishOrphanedRuns(store_.q(), clock_);
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(*closed, 2);
  // The query object is fetched again after Reopen, since q_ was bound before it.
  db::Query& q = store_.q();
  for (const char* uid : {"ffff-0001", "ffff-0002"}) {
    auto row = RunRow(q, uid);
    EXPECT_EQ(row.Status, "error") << uid;
    EXPECT_EQ(row.Message, "server restarted") << uid;
    EXPECT_EQ(row.FinishedAt, clock_.Now()) << uid;
  }
  auto steps = StepRows(q, *RunRow(q, "ffff-0002").ID);
  ASSERT_EQ(steps.size(), 2u);
  // Only unfinished steps are closed; the step that had succeeded keeps its status.
  EXPECT_EQ(steps[0].Status, "success");
  EXPECT_EQ(steps[1].Status, "error");
  EXPECT_EQ(steps[1].ErrorMessage, "server restarted");
  EXPECT_EQ(RunRow(q, "ffff-0003").Status, "success");
  // A second pass finds nothing open, so repeating the clean-up changes no run.
  EXPECT_EQ(*FinishOrphanedRuns(q, clock_), 0);
}

}  // namespace
}  // namespace orvalis::jobrun
