/*
 * Runs a real JobRunner with worker threads against a scratch store and checks the rows, events,
 * activity lines and notifications that its runs leave behind. A test sets execute_, calls Start,
 * enqueues jobs and usually ends with Drain, which joins the workers so that their results can be
 * read without a race. Gates hold executions at a known point, which makes a full queue, a cancel
 * or a stop repeatable.
 */
#include "internal/jobrun/runner.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <regex>

#include "internal/jobrun/output.h"
#include "internal/jobrun/test_fixture.h"
#include "internal/log/log_capture.h"

namespace orvalis::jobrun {
namespace {

using namespace std::chrono;
using execution::RunOutcome;
using testing::AddJob;
using testing::Gate;
using testing::RunRow;
using testing::StepRows;

RunOutcome Success(const base::Context&, std::int64_t, const std::string&) { return {"success", "completed", {}}; }

// Callbacks given to the runner refer to members, so those members must outlive it. The two
// recorded lists are read and written only under mu_.
class Runner : public ::testing::Test {
 protected:
  // A null clock means the system clock. The default burst of 1000 exceeds the runs a test
  // enqueues, so pacing shows only where a small burst is passed.
  void Start(int workers = 4, int burst = 1000, base::Clock* clock = nullptr) {
    JobRunner::Options o;
    o.q = &q_;
    o.progress = &progress_;
    o.execute = [this](const base::Context& ctx, std::int64_t job, const std::string& run) {
      return execute_(ctx, job, run);
    };
    o.activity = neighbours_.Activity();
    o.notify = neighbours_.Notifier();
    o.failure_threshold = [] { return std::int64_t{3}; };
    o.clock = clock;
    // Records the wait and returns at once, so pacing is checked as a list of durations and no
    // test has to sleep for it.
    o.sleep = [this](base::Duration d) {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
    };
    runner_ = std::make_unique<JobRunner>(std::move(o));
    runner_->Start(base::Context::Background(), workers, burst);
  }

  // A refusal counts as a test failure but does not end the test; the caller then holds an empty
  // identifier. Tests that expect a refusal call EnqueueJobRun directly.
  std::string Enqueue(std::int64_t job, std::int64_t user = 0) {
    auto id = runner_->EnqueueJobRun(job, user);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }

  std::string Status(const std::string& runID) { return progress_.GetRunProgress(runID).snapshot.Status; }
  // Gives up silently after 2000 polls of 5 ms, about 10 seconds, so callers must check the status
  // themselves.
  void WaitFinished(const std::string& runID) {
    for (int i = 0; i < 2000 && (Status(runID) == "queued" || Status(runID) == "running"); ++i) {
      std::this_thread::sleep_for(5ms);
    }
  }

  // Waits until every run's finish was reported, then stops the runner so
  // that everything after the finish (activity, notification) is done too.
  void Drain(const std::vector<std::string>& runs) {
    for (const auto& r : runs) {
      WaitFinished(r);
      EXPECT_NE(Status(r), "running") << r;
    }
    // Leaves runner_ null, so anything read from the runner, such as its streaks, must be read
    // before this.
    runner_.reset();
  }

  std::vector<std::string> Broadcasts() {
    std::lock_guard lock(mu_);
    return broadcasts_;
  }
  std::vector<base::Duration> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

  db::testing::ScratchStore store_;
  db::Query& q_ = store_.q();
  progress::Store progress_;
  testing::Neighbours neighbours_;
  std::function<RunOutcome(const base::Context&, std::int64_t, const std::string&)> execute_ = Success;
  std::mutex mu_;
  std::vector<std::string> broadcasts_;
  std::vector<base::Duration> sleeps_;
  std::unique_ptr<JobRunner> runner_;  // last: stopped before what its workers use

  void SetUp() override {
    // A missing field becomes an empty string but its separating space stays, so an event without
    // a type is kept with a trailing space.
    progress_.SetBroadcaster([this](const std::string& name, const base::Json& payload) {
      std::lock_guard lock(mu_);
      broadcasts_.push_back(name + " " + payload.value("runId", "") + " " + payload.value("type", ""));
    });
  }
};

TEST_F(Runner, RefusesWhenNotStartedUnknownOrAlreadyLive) {
  std::int64_t job = AddJob(q_);
  {
    JobRunner::Options o;
    o.q = &q_;
    o.progress = &progress_;
    o.execute = Success;
    JobRunner idle(std::move(o));
    auto refused = idle.EnqueueJobRun(job, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "job runner not started");
  }
  Gate gate;
  // A plain bool is enough: both executions belong to the same job, so they cannot overlap.
  bool first = true;
  execute_ = [&](const base::Context& ctx, std::int64_t, const std::string&) -> RunOutcome {
    gate.Wait(ctx);
    if (std::exchange(first, false)) return {"error", "step 1 failed", {}};
    return {"success", "completed", {}};
  };
  Start();
  auto unknown = runner_->EnqueueJobRun(999, 0);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "job not found: record not found");

  std::string run = Enqueue(job);
  EXPECT_TRUE(std::regex_match(run, std::regex("[0-9a-z]{4}-[0-9a-z]{4}"))) << run;
  for (std::int64_t user : {0, 7}) {  // whoever asks
    auto again = runner_->EnqueueJobRun(job, user);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "cannot enqueue job: job is already queued or running");
  }
  // Only the accepted run has a row; the refusals wrote nothing.
  EXPECT_EQ(*q_.JobRun.Count(), 1);

  gate.Open();
  WaitFinished(run);
  ASSERT_EQ(Status(run), "error");
  // The job is free again once its run has ended, whatever the outcome; the
  // release comes right after the finish, so allow the worker a moment.
  base::Result<std::string> next = base::Fail("not tried");
  for (int i = 0; i < 2000 && !next; ++i) {
    next = runner_->EnqueueJobRun(job, 7);
    if (!next) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(next) << next.error().message();
  Drain({run, *next});
  EXPECT_EQ(RunRow(q_, *next).Status, "success");
}

// Needs 261 jobs because a job can have only one live run: 4 occupy the workers, 256 fill the
// queue and the last one finds no room.
TEST_F(Runner, FullQueueRecordsTheRunAsFailedAndFreesTheJob) {
  std::vector<std::int64_t> jobs;
  for (int i = 0; i < 4 + 256 + 1; ++i) jobs.push_back(AddJob(q_, "job " + std::to_string(i)));
  Gate gate;
  execute_ = [&](const base::Context& ctx, std::int64_t, const std::string&) -> RunOutcome {
    gate.Wait(ctx);
    return {"success", "completed", {}};
  };
  Start(4, 1000);
  std::vector<std::string> runs;
  for (int i = 0; i < 4; ++i) runs.push_back(Enqueue(jobs[i]));
  // These four runs must have left the queue before it is filled; one still waiting there would
  // make a later Enqueue fail too early.
  gate.AwaitWaiting(4);
  for (int i = 4; i < 260; ++i) runs.push_back(Enqueue(jobs[i]));

  std::int64_t last = jobs.back();
  for (int attempt = 0; attempt < 2; ++attempt) {  // the job is free again at once
    auto full = runner_->EnqueueJobRun(last, 0);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), "job queue is full");
  }
  auto refused = q_.JobRun.Where(q_.JobRun.JobID.Eq(last)).Find();
  ASSERT_TRUE(refused);
  // Unlike a duplicate, a run refused for lack of room still gets its row, so two attempts leave
  // two rows and a failure streak of 2.
  ASSERT_EQ(refused->size(), 2u);
  const auto& row = refused->front();
  EXPECT_EQ(row.Status, "error");
  EXPECT_EQ(row.Message, "job queue is full");
  EXPECT_TRUE(row.FinishedAt.has_value());
  EXPECT_EQ(Status(*row.RunUID), "error");
  auto sent = Broadcasts();
  EXPECT_NE(std::find(sent.begin(), sent.end(), "job_finished " + *row.RunUID + " "), sent.end());
  EXPECT_EQ(runner_->streaks().Streak(last), 2);

  gate.Open();
  Drain(runs);
  auto done = q_.JobRun.Where(q_.JobRun.Status.Eq("success")).Count();
  EXPECT_EQ(*done, 260);
}

TEST_F(Runner, AdmissionIsPacedAndTheBurstCanChange) {
  base::FakeClock frozen(sys_days(year{2026} / 5 / 1));
  std::vector<std::int64_t> jobs;
  for (int i = 0; i < 10; ++i) jobs.push_back(AddJob(q_, "j" + std::to_string(i)));
  Start(4, 2, &frozen);
  std::vector<std::string> runs;
  // The clock stands still, so nothing refills. Burst 2 takes the balance to 1, 0, -1, -2: two
  // runs pass freely, the third waits 1 ms and the fourth 2 ms at 1000 tokens per second.
  for (int i = 0; i < 4; ++i) runs.push_back(Enqueue(jobs[i]));
  EXPECT_EQ(Sleeps(), (std::vector<base::Duration>{1ms, 2ms}));

  runner_->SetEnqueueBurst(3);  // a fresh, full bucket
  // The debt of -2 goes away with the old bucket. Three tokens cover three runs and the fourth
  // reaches -1, which adds one wait of 1 ms.
  for (int i = 4; i < 8; ++i) runs.push_back(Enqueue(jobs[i]));
  EXPECT_EQ(Sleeps(), (std::vector<base::Duration>{1ms, 2ms, 1ms}));

  runner_->SetEnqueueBurst(0);
  EXPECT_EQ(runner_->EnqueueBurst(), 1);
  // With a burst of 1 the first run is free and the second waits 1 ms.
  for (int i = 8; i < 10; ++i) runs.push_back(Enqueue(jobs[i]));
  EXPECT_EQ(Sleeps(), (std::vector<base::Duration>{1ms, 2ms, 1ms, 1ms}));
  Drain(runs);
}

// Cancels one run whose executor answers canceled and one whose executor answers error, and
// expects the same final row from both: in the second case the cancel request outweighs the
// executor's answer.
TEST_F(Runner, CancelStopsOnlyRunningRunsAndEndsThemCanceled) {
  std::int64_t engine_cancels = AddJob(q_, "a");  // the engine answers canceled
  std::int64_t step_fails = AddJob(q_, "b");      // an interrupted step answers error
  std::int64_t queued = AddJob(q_, "c");
  Gate blocked;  // never opened: only a cancel ends the wait
  Gate finish;
  std::atomic<int> cancelled_seen{0};
  execute_ = [&](const base::Context& ctx, std::int64_t job, const std::string&) -> RunOutcome {
    if (job == queued) return {"success", "completed", {}};
    blocked.Wait(ctx);
    ++cancelled_seen;
    // Waits on the background context, which the cancel does not end, so the run is still in
    // progress when CancelRun is called a second time. The gate stays open afterwards and the
    // later run passes straight through.
    finish.Wait(base::Context::Background());
    if (job == engine_cancels) return {"canceled", "canceled", base::Error("context canceled")};
    return {"error", "step 1: context canceled", base::Error("context canceled")};
  };
  // A single worker keeps c in the queue while a runs and makes the order of the activity lines
  // predictable.
  Start(1);
  std::string a = Enqueue(engine_cancels);
  std::string c = Enqueue(queued);
  blocked.AwaitWaiting(1);
  EXPECT_FALSE(runner_->CancelRun(c));  // waiting in the queue: left alone
  EXPECT_FALSE(runner_->CancelRun("none-none"));
  EXPECT_TRUE(runner_->CancelRun(a));
  EXPECT_TRUE(runner_->CancelRun(a));  // still running: true again, nothing more
  finish.Open();
  WaitFinished(c);
  EXPECT_EQ(Status(c), "success");

  std::string b = Enqueue(step_fails);
  blocked.AwaitWaiting(1);
  EXPECT_TRUE(runner_->CancelRun(b));
  Drain({a, b, c});

  EXPECT_EQ(cancelled_seen.load(), 2);
  for (const auto& run : {a, b}) {
    auto row = RunRow(q_, run);
    EXPECT_EQ(row.Status, "canceled") << run;
    EXPECT_EQ(row.Message, "canceled") << run;
  }
  EXPECT_EQ(RunRow(q_, c).Status, "success");
  EXPECT_TRUE(neighbours_.notifications().empty());
  auto activity = neighbours_.activity();
  ASSERT_EQ(activity.size(), 3u);
  EXPECT_EQ(activity[0], "0 Job finished | Job: a, RunID: " + a + ", Status: canceled, Message: canceled");
}

// The engine's side of a run: one pre-created step row per step and the
// step reports, as ExecuteJob makes them.
RunOutcome TwoSteps(db::Query& q, progress::Store& p, std::int64_t job, const std::string& run,
                    const std::string& status) {
  // The run row is stored before the executor is called, so this lookup finds it and supplies the
  // numeric key that the step rows need.
  auto row = q.JobRun.Where(q.JobRun.RunUID.Eq(run)).First();
  for (int order : {1, 2}) {
    db::models::JobRunStep step;
    step.RunID = *row->ID;
    step.StepOrder = order;
    step.StepName = "step";
    step.Status = "queued";
    (void)q.JobRunStep.Create(step);
  }
  // Reports count steps from 0 while StepOrder starts at 1, so report 0 belongs to the row with
  // order 1.
  p.OnStepStarted(job, run, 0, "update");
  p.OnStepFinished(job, run, 0, "update", "success", "", base::Json{{"rows_affected", 3}});
  p.OnStepStarted(job, run, 1, "check");
  p.OnStepFinished(job, run, 1, "check", status, status == "error" ? "step 2 failed" : "",
                   base::Json{{"rows_affected", 4}, {"result_lines", {"x"}}});
  if (status == "error") return {"error", "step 2 failed", {}};
  return {"success", "completed", {}};
}

TEST_F(Runner, RowsEventsAndLiveProgressOfARun) {
  std::int64_t job = AddJob(q_, "load");
  execute_ = [&](const base::Context&, std::int64_t j, const std::string& run) {
    return TwoSteps(q_, progress_, j, run, "success");
  };
  Start();
  std::string run = Enqueue(job, 7);
  Drain({run});

  auto row = RunRow(q_, run);
  EXPECT_EQ(row.Status, "success");
  EXPECT_EQ(row.Message, "completed");
  // The steps report 3 and 4 rows and the run holds their sum. The 7 on the next line is the user
  // who asked, equal by chance.
  EXPECT_EQ(row.RowsAffected, 7);
  EXPECT_EQ(row.TriggeredBy, 7);
  EXPECT_EQ(row.TriggerSource, "manual");
  EXPECT_TRUE(row.StartedAt && row.FinishedAt && *row.QueuedAt <= *row.StartedAt && *row.StartedAt <= *row.FinishedAt);
  auto steps = StepRows(q_, *row.ID);
  ASSERT_EQ(steps.size(), 2u);  // the pre-created rows, not new ones
  EXPECT_EQ(steps[0].StepName, "update");
  EXPECT_EQ(steps[1].Status, "success");
  // Not every live event is stored: five rows here against the seven types listed below.
  EXPECT_EQ(*q_.JobRunEvent.Where(q_.JobRunEvent.RunID.Eq(*row.ID)).Count(), 5);

  auto live = progress_.GetRunProgress(run);
  ASSERT_TRUE(live.found);
  std::vector<std::string> types;
  for (const auto& e : live.events) types.push_back(e.Type);
  EXPECT_EQ(types, (std::vector<std::string>{"RunQueued", "RunStarted", "StepStarted", "StepFinished",
                                              "StepStarted", "StepFinished", "RunFinished"}));
  EXPECT_EQ(live.snapshot.Message, "completed");
  EXPECT_EQ(neighbours_.activity(),
            (std::vector<std::string>{"7 Job finished | Job: load, RunID: " + run + ", Status: success, Message: completed"}));
}

// Two optional flags and the outcome decide whether a notification goes out and whether it carries
// output. An unset notify_on_success keeps a success quiet, while false does not silence a
// failure.
TEST_F(Runner, FinishedRunNotifications) {
  struct Case {
    std::string name;
    std::optional<bool> notify_on_success;
    std::optional<bool> include_output;
    std::string outcome;  // what the run ends with
    std::string want;     // severity + subject, empty for none
  };
  std::vector<Case> cases = {
      {"quiet success", std::nullopt, true, "success", ""},
      {"loud success", true, std::nullopt, "success", "success Job 'loud success' finished: completed"},
      {"failure", false, false, "error", "error Job 'failure' finished: step 2 failed"},
      {"failure with output", std::nullopt, true, "error", "error Job 'failure with output' finished: step 2 failed"},
  };
  // Holds pointers into cases, so that vector must not grow while a run can still look its case
  // up.
  std::map<std::int64_t, const Case*> by_job;
  for (const auto& c : cases) {
    by_job[AddJob(q_, c.name, [&](auto& j) {
      j.NotifyOnSuccess = c.notify_on_success;
      j.NotifyIncludeOutput = c.include_output;
    })] = &c;
  }
  execute_ = [&](const base::Context&, std::int64_t j, const std::string& run) {
    return TwoSteps(q_, progress_, j, run, by_job.at(j)->outcome);
  };
  Start();
  std::vector<std::string> runs;
  for (const auto& [job, c] : by_job) runs.push_back(Enqueue(job));
  Drain(runs);

  std::map<std::string, Notification> sent;
  for (const auto& n : neighbours_.notifications()) sent[n.data.value("job_name", "")] = n;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want.empty()) {
      EXPECT_EQ(sent.count(c.name), 0u);
      continue;
    }
    ASSERT_EQ(sent.count(c.name), 1u);
    const Notification& n = sent[c.name];
    EXPECT_EQ(n.category, "job");
    EXPECT_EQ(n.severity + " " + n.subject, c.want);
    EXPECT_EQ(n.data["status"], c.outcome);
    EXPECT_EQ(n.data["message"], c.outcome == "error" ? "step 2 failed" : "completed");
    EXPECT_TRUE(std::regex_match(n.data["finished_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    std::string run = n.data["run_id"];
    EXPECT_EQ(RunRow(q_, run).JobID, n.data["job_id"].get<std::int64_t>());
    if (c.include_output.value_or(false)) {
      // The step rows are still in the store, so the same aggregation done now must give what the
      // worker sent.
      EXPECT_EQ(n.data["output"], AggregateRunOutput(q_, run));
      EXPECT_EQ(n.data["output"]["steps"][1]["result_lines"], (base::Json{"x"}));
    } else {
      EXPECT_FALSE(n.data.contains("output"));
    }
  }
  EXPECT_EQ(neighbours_.activity().size(), cases.size());
}

// The executor deletes its own job, so the runner finds no name when it reports the finish and
// uses Unknown instead. The run row survives the delete.
TEST_F(Runner, JobDeletedWhileItRunsIsNamedUnknown) {
  std::int64_t job = AddJob(q_, "temp");
  execute_ = [&](const base::Context&, std::int64_t j, const std::string&) -> RunOutcome {
    (void)q_.Job.Where(q_.Job.ID.Eq(j)).Delete();
    return {"error", "failed to load job", base::Error("record not found")};
  };
  Start();
  log::CaptureLog logs;
  std::string run = Enqueue(job);
  Drain({run});
  EXPECT_TRUE(logs.Contains("msg=\"job execute\""));
  EXPECT_TRUE(logs.Contains("error=\"record not found\""));
  EXPECT_EQ(RunRow(q_, run).Message, "failed to load job");
  ASSERT_EQ(neighbours_.notifications().size(), 1u);
  EXPECT_EQ(neighbours_.notifications()[0].subject, "Job 'Unknown' finished: failed to load job");
  EXPECT_EQ(neighbours_.activity()[0],
            "0 Job finished | Job: Unknown, RunID: " + run + ", Status: error, Message: failed to load job");
}

// An exception from the executor must not end its thread: with one worker, the second run can
// succeed only if that worker carries on.
TEST_F(Runner, AFailingRunBodyIsClosedAndTheWorkerGoesOn) {
  std::int64_t job = AddJob(q_);
  std::atomic<int> calls{0};
  execute_ = [&](const base::Context&, std::int64_t, const std::string&) -> RunOutcome {
    if (calls++ == 0) throw std::runtime_error("boom");
    return {"success", "completed", {}};
  };
  log::CaptureLog logs;
  Start(1);
  std::string first = Enqueue(job);
  WaitFinished(first);
  base::Result<std::string> second = base::Fail("not tried");
  for (int i = 0; i < 2000 && !second; ++i) {
    second = runner_->EnqueueJobRun(job, 0);
    if (!second) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(second) << second.error().message();
  Drain({first, *second});

  EXPECT_TRUE(logs.Contains("msg=\"recovered from panic in jobWorker\""));
  EXPECT_TRUE(logs.Contains("error=boom"));
  EXPECT_TRUE(logs.Contains("stack="));
  auto row = RunRow(q_, first);
  EXPECT_EQ(row.Status, "error");
  // The row gets a general text; the exception's own text is looked for in the log.
  EXPECT_EQ(row.Message, "internal error");
  EXPECT_EQ(RunRow(q_, *second).Status, "success");
}

// Turns a printed identifier back into its number: "0000-000z" gives 35 and "0000-0010" gives 36.
// It expects lower case, and eight digits stay below 36^8, about 2.8e12, well inside 64 bits.
std::uint64_t Base36Value(const std::string& uid) {
  std::uint64_t v = 0;
  for (char c : uid) {
    if (c == '-') continue;
    v = v * 36 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return v;
}

TEST_F(Runner, StopLeavesQueuedRowsThatTheNextStartCloses) {
  // A run from a process whose clock ran ahead: identifiers continue after it.
  auto gen = runuid::Generator::New({runuid::WithWidth(8)});
  ASSERT_TRUE(gen);
  auto feistel = runuid::NewFeistel(41, 4);
  ASSERT_TRUE(feistel);
  // Ticks here are milliseconds since the start of 2025, so this one lies 30 days, or
  // 2,592,000,000 ticks, in the future.
  std::int64_t ahead = duration_cast<milliseconds>(system_clock::now() - sys_days(year{2025} / 1 / 1)).count() +
                       duration_cast<milliseconds>(days(30)).count();
  std::int64_t old_job = AddJob(q_, "old");
  RunRecorder old_process(q_, base::SystemClock());
  // Written through a recorder with no runner behind it, so the row stays queued. It is stored
  // before Start so that new identifiers have to continue after it.
  ASSERT_TRUE(old_process.PersistRunQueued(old_job, (*gen)->Format(ahead), 0, ""));

  std::int64_t busy = AddJob(q_, "busy");
  std::int64_t waiting = AddJob(q_, "waiting");
  Gate never;
  execute_ = [&](const base::Context& ctx, std::int64_t, const std::string&) -> RunOutcome {
    never.Wait(ctx);
    return {"canceled", "canceled", base::Error("context canceled")};
  };
  Start(1);
  std::string a = Enqueue(busy);
  std::string b = Enqueue(waiting);
  // Printed identifiers do not sort by time, so the Feistel step is undone before comparing. A
  // tick taken from the clock alone would be about 30 days too low.
  EXPECT_GT(static_cast<std::int64_t>((*feistel)->Deobfuscate(Base36Value(a))), ahead);
  // The stop must find the first run executing, or it could be left queued like the second.
  never.AwaitWaiting(1);
  runner_.reset();  // the stop: the running run sees its context end, the queued one is lost
  EXPECT_EQ(RunRow(q_, a).Status, "canceled");
  EXPECT_EQ(RunRow(q_, b).Status, "queued");

  store_.Reopen();
  // Run a has already ended as canceled and is not counted. The query object is fetched again
  // because q_ was bound before the reopen.
  auto closed = FinishOrphanedRuns(store_.q(), base::SystemClock());
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, 2);  // the waiting run and the old process's queued one
  EXPECT_EQ(RunRow(store_.q(), b).Message, "server restarted");
}

}  // namespace
}  // namespace orvalis::jobrun
