// A run from the queue through the real executor and the run recorder to
// the store, on an SQLite connection.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "internal/db/db_testing.h"
#include "internal/db/gen.h"
#include "internal/jobrun/runner.h"
#include "internal/jobrun/test_fixture.h"
#include "internal/log/log_capture.h"
#include "internal/progress/progress.h"

namespace orvalis::jobrun {
namespace {

using namespace std::chrono_literals;

// Fixture whose jobs run their SQL against target.db, a separate SQLite file in the scratch
// directory, while run and step rows go to store_ through db::Q.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The executor reads through the process-wide query set.
    db::SetDefault(store_.pool_ptr());
    db::models::DbConnection conn;
    conn.Name = "scratch";
    conn.Driver = "sqlite";
    conn.Dsn = store_.dir() + "/target.db";
    std::ofstream(*conn.Dsn).flush();  // the runner opens existing files only
    conn.AutoCheckEnabled = 0;
    conn.AutoCheckIntervalSeconds = 3600;
    conn.Enabled = true;
    // A fatal failure here makes gtest skip the test body, so no test goes on with conn_id_ still
    // 0.
    ASSERT_TRUE(db::Q.DbConnection.Create(conn));
    conn_id_ = *conn.ID;
  }

  // Stores the action first, because the steps and the job both carry its generated ID. Returns
  // the job's ID, which RunOnce takes.
  std::int64_t AddJob(const std::string& name, const std::vector<std::string>& statements) {
    db::models::Action action;
    action.Name = name;
    action.Dialect = "sqlite";
    action.ActionType = "database";
    action.Enabled = true;
    EXPECT_TRUE(db::Q.Action.Create(action));
    int order = 1;
    for (const auto& sql : statements) {
      db::models::ActionStep step;
      step.ActionID = *action.ID;
      step.StepOrder = order;
      // order++ yields the old value, so number and name agree: the first statement gets StepOrder
      // 1 and "step 1", the second 2 and "step 2".
      step.Name = "step " + std::to_string(order++);
      step.SqlText = sql;
      // The failing-step test depends on this: the step after the failed one must not start.
      step.OnFailure = "exit";
      EXPECT_TRUE(db::Q.ActionStep.Create(step));
    }
    return testing::AddJob(db::Q, name, [&](db::models::Job& job) {
      job.ActionID = *action.ID;
      job.ConnectionID = conn_id_;
      job.ScheduleJSON = base::Json::object();
    });
  }

  // Runs `job` once through a runner with the real executor.
  db::models::JobRun RunOnce(std::int64_t job) {
    // o.execute stays unset, which selects the real executor.
    JobRunner::Options o;
    o.q = &db::Q;
    o.progress = &progress::Default();
    o.activity = neighbours_.Activity();
    o.notify = neighbours_.Notifier();
    o.failure_threshold = [] { return std::int64_t{3}; };
    auto runner = std::make_unique<JobRunner>(std::move(o));
    runner->Start(base::Context::Background(), 2, 100);
    auto id = runner->EnqueueJobRun(job, 7);
    EXPECT_TRUE(id) << id.error().message();
    // Polls at most 1000 times 10 ms, about 10 seconds, so a run that never leaves "queued" or
    // "running" cannot keep this loop going forever.
    for (int i = 0; i < 1000; ++i) {
      auto status = progress::Default().GetRunProgress(*id).snapshot.Status;
      if (status != "queued" && status != "running") break;
      std::this_thread::sleep_for(10ms);
    }
    // The runner goes away before the row is read, and before the fixture members its hooks use.
    runner.reset();
    return testing::RunRow(db::Q, *id);
  }

  log::CaptureLog quiet_{log::Level::kError};
  db::testing::ScratchStore store_;
  testing::Neighbours neighbours_;
  std::int64_t conn_id_ = 0;
};

// The run's RowsAffected of 2 comes from the INSERT alone. The two rows the SELECT returns are
// counted in that step's RowsCount and do not raise the run's total.
TEST_F(EndToEnd, SqlRunIsRecordedWithItsSteps) {
  auto job = AddJob("load", {"CREATE TABLE t (x INTEGER)", "INSERT INTO t VALUES (1), (2)", "SELECT x FROM t"});
  auto run = RunOnce(job);
  EXPECT_EQ(run.Status, "success");
  EXPECT_EQ(run.Message, "completed");
  EXPECT_EQ(run.RowsAffected, 2);
  EXPECT_EQ(run.TriggeredBy, 7);
  auto steps = testing::StepRows(db::Q, *run.ID);
  ASSERT_EQ(steps.size(), 3u);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].StepOrder, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(steps[i].Status, "success") << i;
  }
  EXPECT_EQ(steps[1].RowsAffected, 2);
  EXPECT_EQ(steps[2].RowsCount, 2);
  ASSERT_FALSE(neighbours_.activity().empty());
  EXPECT_NE(neighbours_.activity().back().find("Job finished"), std::string::npos);
}

// The second statement is valid by itself, so its "queued" status shows that it was never started,
// and that its row exists all the same.
TEST_F(EndToEnd, FailingStepEndsTheRunAndLeavesLaterStepsQueued) {
  auto job = AddJob("broken", {"SELECT * FROM missing_table", "SELECT 1"});
  auto run = RunOnce(job);
  EXPECT_EQ(run.Status, "error");
  EXPECT_NE(run.Message.value_or("").find("no such table: missing_table"), std::string::npos) << run.Message.value_or("");
  auto steps = testing::StepRows(db::Q, *run.ID);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].Status, "error");
  EXPECT_EQ(steps[1].Status, "queued");
  ASSERT_FALSE(neighbours_.notifications().empty());
  // rfind with position 0 can match only at the start, which makes this a prefix check and leaves
  // the rest of the subject open.
  EXPECT_EQ(neighbours_.notifications().back().subject.rfind("Job 'broken' finished: ", 0), 0u)
      << neighbours_.notifications().back().subject;
}

}  // namespace
}  // namespace orvalis::jobrun
