// Runs that finish while the store refuses writes (a full disk) end with
// their real status once it takes writes again: the recorder holds their
// reports, in order, instead of dropping them.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <condition_variable>
#include <thread>

#include "internal/db/db_testing.h"
#include "internal/db/failing_vfs.h"
#include "internal/jobrun/runner.h"
#include "internal/jobrun/test_fixture.h"
#include "internal/log/log_capture.h"

namespace orvalis::jobrun {
namespace {

using namespace std::chrono;

// The parameter is the SQLite result code with which writes are refused.
class RefusedWrites : public ::testing::TestWithParam<int> {
 protected:
  // One fault switch serves the whole suite, built on first use and shared by both parameter
  // values.
  static db::testing::FailingWrites& Faults() {
    static db::testing::FailingWrites faults;
    return faults;
  }
  // Builds the switch before the first test opens its store.
  static void SetUpTestSuite() { (void)Faults(); }
  // Runs even when an ASSERT left the test early, so the next test starts with writes passing.
  void TearDown() override { Faults().Pass(); }
};

TEST_P(RefusedWrites, RunsThatFinishedMeanwhileEndWithTheirRealStatus) {
  log::CaptureLog captured(log::Level::kInfo);
  db::testing::ScratchStore store;
  (void)store.pool().Exec("PRAGMA journal_mode=WAL;");
  progress::Store progress;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  int waiting = 0;

  JobRunner::Options o;
  o.q = &store.q();
  o.progress = &progress;
  // Each job runs once, so no failure streak comes near 100.
  o.failure_threshold = [] { return std::int64_t{100}; };
  // Two steps each; odd jobs fail their second step.
  o.execute = [&](const base::Context&, std::int64_t job, const std::string& run) -> execution::RunOutcome {
    {
      // Holds every run at the start of its body until the test opens the gate. The count only
      // rises, and with the gate shut it stops at the number of workers.
      std::unique_lock lock(gate_mu);
      ++waiting;
      gate_cv.notify_all();
      gate_cv.wait(lock, [&] { return open; });
    }
    // The parity of the job's stored id, not the loop index, decides the outcome; the checks below
    // use the same rule.
    bool fails = job % 2 == 1;
    progress.OnStepStarted(job, run, 0, "first");
    progress.OnStepFinished(job, run, 0, "first", "success", "", base::Json{{"rows_count", 1}});
    progress.OnStepStarted(job, run, 1, "second");
    progress.OnStepFinished(job, run, 1, "second", fails ? "error" : "success", fails ? "boom" : "", std::nullopt);
    return fails ? execution::RunOutcome{"error", "boom", {}} : execution::RunOutcome{"success", "completed", {}};
  };
  // Declared after the progress store and the gate, so it is destroyed first and its workers are
  // joined while those still exist.
  JobRunner runner(std::move(o));
  // Short pauses let the retries finish well within the polling time below.
  runner.recorder().SetRetryPause(milliseconds(10), milliseconds(50));
  // Four workers for six runs leave two still queued when the faults begin; the large burst keeps
  // the enqueues from being slowed.
  runner.Start(base::Context::Background(), 4, 1000);

  constexpr int kRuns = 6;
  std::vector<std::string> runs;
  std::vector<std::int64_t> jobs;
  for (int i = 0; i < kRuns; ++i) {
    jobs.push_back(testing::AddJob(store.q(), "job " + std::to_string(i)));
    auto id = runner.EnqueueJobRun(jobs.back(), 0);
    ASSERT_TRUE(id) << id.error().message();
    runs.push_back(*id);
  }
  {
    std::unique_lock lock(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lock, 10s, [&] { return waiting == 4; }));
  }
  // The four started runs are stored as running; then the disk fills up.
  Faults().Fail(GetParam());
  {
    // Changed under the mutex, so a worker that has just tested the flag cannot miss the wake-up.
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  // Asks the progress store in memory, because the database cannot show the final status while it
  // refuses writes.
  auto all_finished = [&] {
    for (const auto& run : runs) {
      auto s = progress.GetRunProgress(run).snapshot.Status;
      if (s == "queued" || s == "running") return false;
    }
    return true;
  };
  // Polls for at least ten seconds in all, 1000 times 10 ms, before giving up.
  for (int i = 0; i < 1000 && !all_finished(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(all_finished());
  // Proves that writes were really refused; without it the checks below could pass with nothing
  // ever held.
  EXPECT_GT(runner.recorder().HeldReports(), 0u);

  Faults().Pass();
  for (int i = 0; i < 1000 && runner.recorder().HeldReports() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(runner.recorder().HeldReports(), 0u);

  for (int i = 0; i < kRuns; ++i) {
    auto row = testing::RunRow(store.q(), runs[i]);
    bool fails = jobs[i] % 2 == 1;
    EXPECT_EQ(row.Status, fails ? "error" : "success") << runs[i];
    EXPECT_EQ(row.Message, fails ? "boom" : "completed") << runs[i];
    EXPECT_TRUE(row.FinishedAt.has_value()) << runs[i];
    auto steps = testing::StepRows(store.q(), *row.ID);
    ASSERT_EQ(steps.size(), 2u) << runs[i];
    EXPECT_EQ(steps[0].Status, "success");
    EXPECT_EQ(steps[0].RowsCount, 1);
    EXPECT_EQ(steps[1].Status, fails ? "error" : "success");
    // Every report stored exactly once, in report order.
    auto events = store.pool().Query("SELECT message FROM job_run_events WHERE run_id = ? ORDER BY id", {*row.ID});
    ASSERT_TRUE(events);
    std::vector<std::string> messages;
    for (const auto& e : events->rows) messages.push_back(e[0].AsText().value_or("NULL"));
    // Five events per run. A failing run has "boom" twice, once for its second step and once for
    // the run, while a step's empty message is stored as NULL.
    std::vector<std::string> want{"step started", "NULL", "step started", fails ? "boom" : "NULL",
                                  fails ? "boom" : "completed"};
    EXPECT_EQ(messages, want) << runs[i];
  }
  EXPECT_TRUE(captured.Contains("held run reports stored"));
}

// Any code other than SQLITE_FULL is named "ReadOnly", so a third one would need its own name:
// test names must be unique.
INSTANTIATE_TEST_SUITE_P(Codes, RefusedWrites, ::testing::Values(SQLITE_FULL, SQLITE_READONLY),
                         [](const auto& info) { return info.param == SQLITE_FULL ? "DiskFull" : "ReadOnly"; });

}  // namespace
}  // namespace orvalis::jobrun
