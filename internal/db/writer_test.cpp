#include "internal/db/writer.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/db/db_testing.h"
#include "internal/db/failing_vfs.h"
#include "internal/log/log_capture.h"

namespace orvalis::db {
namespace {

using ::testing::HasSubstr;

// A store as the server runs it (WAL, the writer started), plus a way to
// hold the writer inside a group while callers queue behind it, so a test
// knows which callers share a group.
class WriterTest : public ::testing::Test {
 protected:
  WriterTest() {
    (void)store_.pool().Exec("PRAGMA journal_mode=WAL;");
    job_.Name = "job";
    job_.ActionID = 1;
    job_.TargetKind = "database";
    job_.Enabled = true;
    EXPECT_TRUE(q().Job.Create(job_));
  }
  ~WriterTest() override { ReleaseGate(); }

  Query& q() { return store_.q(); }
  Writer& writer() { return *store_.pool().writer(); }

  models::JobRun NewRun(const std::string& uid) {
    models::JobRun run;
    run.RunUID = uid;
    run.JobID = *job_.ID;
    run.QueuedAt = base::SystemClock().Now();
    run.Status = "queued";
    return run;
  }
  std::int64_t Count(const std::string& sql) { return *store_.pool().Query(sql)->rows[0][0].AsInt(); }

  // Starts a group whose first caller waits until ReleaseGate.
  void HoldWriter() {
    {
      std::lock_guard lock(gate_lock_);
      gate_open_ = false;
      gate_running_ = false;
    }
    gate_ = std::thread([this] {
      gate_result_ = store_.pool().Write([this](Conn&) -> Status {
        std::unique_lock lock(gate_lock_);
        gate_running_ = true;
        gate_cv_.notify_all();
        gate_cv_.wait(lock, [&] { return gate_open_; });
        return base::Ok();
      });
    });
    std::unique_lock lock(gate_lock_);
    gate_cv_.wait(lock, [&] { return gate_running_; });
  }
  void ReleaseGate() {
    if (!gate_.joinable()) return;
    {
      std::lock_guard lock(gate_lock_);
      gate_open_ = true;
    }
    gate_cv_.notify_all();
    gate_.join();
  }
  // Starts `fn` on a thread of its own and returns once it is queued.
  void Queue(std::function<void()> fn) {
    std::size_t before = writer().stats().queued;
    callers_.emplace_back(std::move(fn));
    while (writer().stats().queued == before) std::this_thread::yield();
  }
  void JoinCallers() {
    for (auto& t : callers_) t.join();
    callers_.clear();
  }

  db::testing::ScratchStore store_;
  models::Job job_;
  Status gate_result_;
  std::vector<std::thread> callers_;

 private:
  std::thread gate_;
  std::mutex gate_lock_;
  std::condition_variable gate_cv_;
  bool gate_open_ = false;
  bool gate_running_ = false;
};

// Every thread writes runs, steps and events of its own runs, some of them
// inside transactions, and reads each write back as soon as its call
// returned. Each effect must be stored once, in the thread's order, and no
// caller may see a failure (such as "database is locked").
TEST_F(WriterTest, ManyThreadsStoreEveryEffectOnceInTheirOrder) {
  constexpr int kThreads = 8;
  constexpr int kRuns = 40;
  std::mutex errors_lock;
  std::vector<std::string> errors;
  auto check = [&](const auto& result, std::string_view what) {
    if (result) return true;
    std::lock_guard lock(errors_lock);
    errors.push_back(fmt::format("{}: {}", what, result.error().message()));
    return false;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto& runs = q().JobRun;
      const auto& steps = q().JobRunStep;
      for (int k = 0; k < kRuns; ++k) {
        auto run = NewRun(fmt::format("t{}-{:03}", t, k));
        if (!check(runs.Create(run), "create run")) continue;
        if (!check(runs.Where(runs.ID.Eq(*run.ID)).First(), "read back run")) continue;
        models::JobRunStep step;
        step.RunID = *run.ID;
        step.StepOrder = 1;
        step.StepName = "s";
        step.Status = "queued";
        check(steps.Create(step), "create step");
        check(runs.Where(runs.ID.Eq(*run.ID)).UpdateSimple({runs.Status.Value("running")}), "start run");
        models::JobRunEvent started;
        started.RunID = *run.ID;
        started.CreatedAt = base::SystemClock().Now();
        started.Kind = "info";
        started.Message = "started";
        check(q().JobRunEvent.Create(started), "create event");
        if (k % 4 == 0) {
          check(q().Transaction([&](Query& tx) -> Status {
            // The callback sees the writes it made itself.
            auto found = tx.JobRunStep.Where(tx.JobRunStep.RunID.Eq(*run.ID)).First();
            if (!found) return base::Fail(found.error());
            auto done = tx.JobRunStep.Where(tx.JobRunStep.ID.Eq(*found->ID))
                            .UpdateSimple({tx.JobRunStep.Status.Value("success")});
            if (!done) return base::Fail(done.error());
            std::vector<models::JobRunEvent> events(2, started);
            for (auto& e : events) e.ID.reset();
            events[0].Message = "tx-a";
            events[1].Message = "tx-b";
            if (auto n = tx.JobRunEvent.Create(events); !n) return base::Fail(n.error());
            return base::Ok();
          }),
                "transaction");
        } else {
          check(steps.Where(steps.ID.Eq(*step.ID)).UpdateSimple({steps.Status.Value("success")}), "finish step");
        }
        check(runs.Where(runs.ID.Eq(*run.ID)).UpdateSimple({runs.Status.Value("success")}), "finish run");
        auto stored = runs.Where(runs.ID.Eq(*run.ID)).First();
        if (check(stored, "read back status") && stored->Status != "success") {
          check(Status(base::Fail("finished run reads " + stored->Status.value_or("NULL"))), "read back status");
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_THAT(errors, ::testing::IsEmpty());

  EXPECT_EQ(Count("SELECT count(*) FROM job_runs"), kThreads * kRuns);
  EXPECT_EQ(Count("SELECT count(*) FROM job_runs WHERE status = 'success'"), kThreads * kRuns);
  EXPECT_EQ(Count("SELECT count(*) FROM job_run_steps WHERE status = 'success'"), kThreads * kRuns);
  EXPECT_EQ(Count("SELECT count(*) FROM (SELECT run_id FROM job_run_steps GROUP BY run_id HAVING count(*) = 1)"),
            kThreads * kRuns);
  // Each run's events exactly once and in the order its thread wrote them.
  auto events = store_.pool().Query(
      "SELECT r.run_uid, group_concat(e.message, ',') FROM job_runs r JOIN "
      "(SELECT * FROM job_run_events ORDER BY id) e ON e.run_id = r.id GROUP BY r.id ORDER BY r.run_uid");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), static_cast<std::size_t>(kThreads * kRuns));
  for (const auto& row : events->rows) {
    std::string uid = *row[0].AsText();
    int k = std::stoi(uid.substr(uid.find('-') + 1));
    EXPECT_EQ(*row[1].AsText(), k % 4 == 0 ? "started,tx-a,tx-b" : "started") << uid;
  }
  // Each thread's runs got their keys in the order the thread created them.
  for (int t = 0; t < kThreads; ++t) {
    auto ids = store_.pool().Query("SELECT run_uid FROM job_runs WHERE run_uid LIKE ? ORDER BY id",
                                   {fmt::format("t{}-%", t)});
    ASSERT_TRUE(ids);
    std::vector<std::string> uids;
    for (const auto& row : ids->rows) uids.push_back(*row[0].AsText());
    EXPECT_TRUE(std::is_sorted(uids.begin(), uids.end())) << "thread " << t;
  }
}

TEST_F(WriterTest, AConstraintViolationInABusyGroupFailsAlone) {
  auto existing = NewRun("taken");
  ASSERT_TRUE(q().JobRun.Create(existing));
  HoldWriter();
  auto before = writer().stats();
  std::vector<models::JobRun> rows;
  for (int i = 0; i < 5; ++i) rows.push_back(NewRun(fmt::format("fresh-{}", i)));
  rows.insert(rows.begin() + 2, NewRun("taken"));
  std::vector<Result<std::int64_t>> results(rows.size(), 0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Queue([&, i] { results[i] = q().JobRun.Create(rows[i]); });
  }
  ReleaseGate();
  JoinCallers();

  // The queued callers join the gate's group, or the next one when the
  // gate outlasted a group's time bound: either way they share one group.
  auto after = writer().stats();
  EXPECT_LE(after.groups - before.groups, 2u);
  EXPECT_EQ(after.callers - before.callers, rows.size() + 1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].RunUID == "taken") {
      ASSERT_FALSE(results[i]);
      EXPECT_THAT(results[i].error().message(), HasSubstr("UNIQUE constraint failed"));
      EXPECT_FALSE(IsStoreUnavailable(results[i].error()));
      EXPECT_FALSE(rows[i].ID.has_value());
    } else {
      ASSERT_TRUE(results[i]) << results[i].error().message();
      auto stored = q().JobRun.Where(q().JobRun.ID.Eq(*rows[i].ID)).First();
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->RunUID, rows[i].RunUID);
    }
  }
  EXPECT_EQ(Count("SELECT count(*) FROM job_runs"), 6);
}

// SQLite may roll the whole transaction back after a statement error (a
// full disk, an I/O error): the callers whose work already ran in that
// group must not be told it was stored, and the callers still queued are
// served by the next group.
TEST_F(WriterTest, ALostTransactionFailsEveryCallerOfItsGroup) {
  // The two first callers share a group unless the machine stalls the
  // writer past a group's time bound between them (the gate, then
  // before+lost, then after: three groups); a split run proves nothing and
  // is tried again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string tag = std::to_string(attempt);
    auto groups_before = writer().stats().groups;
    HoldWriter();
    auto before_lost = NewRun("before-lost-" + tag);
    Result<std::int64_t> before_result = 0;
    Queue([&] { before_result = q().JobRun.Create(before_lost); });
    Status lost_result;
    Queue([&] {
      lost_result = store_.pool().Write([](Conn& conn) -> Status {
        (void)conn.Exec("ROLLBACK");
        return base::Fail("database or disk is full");
      });
    });
    auto after_lost = NewRun("after-lost-" + tag);
    Result<std::int64_t> after_result = 0;
    Queue([&] { after_result = q().JobRun.Create(after_lost); });
    ReleaseGate();
    JoinCallers();
    if (writer().stats().groups - groups_before > 3) continue;

    ASSERT_FALSE(before_result);
    EXPECT_EQ(before_result.error().message(), "database or disk is full");
    EXPECT_FALSE(lost_result);
    ASSERT_TRUE(after_result) << after_result.error().message();
    EXPECT_EQ(Count("SELECT count(*) FROM job_runs WHERE run_uid = 'before-lost-" + tag + "'"), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM job_runs WHERE run_uid = 'after-lost-" + tag + "'"), 1);
    return;
  }
  FAIL() << "the writer split every attempt's callers";
}

// Work posted without waiting shares the queue with waiting callers: it runs
// in queue order, and its callback learns what a waiting caller would have
// (its own error, an exception as an error, or its group's failure).
TEST_F(WriterTest, PostedWorkKeepsQueueOrderAndLearnsItsOutcome) {
  std::mutex answers_lock;
  std::condition_variable answered;
  std::map<std::string, Status> answers;
  auto post = [&](const std::string& name, std::function<Status(Conn&)> body) {
    writer().Post(std::move(body), [&, name](const Status& s) {
      std::lock_guard lock(answers_lock);
      answers.emplace(name, s);
      answered.notify_all();
    });
  };
  auto await_answers = [&](std::size_t n) {
    std::unique_lock lock(answers_lock);
    ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(10), [&] { return answers.size() >= n; }));
  };
  auto create = [this](const std::string& uid) {
    return [this, uid](Conn& conn) -> Status {
      auto r = conn.Exec("INSERT INTO job_runs (run_uid, job_id, queued_at, status) VALUES (?, ?, '', 'queued')",
                         {uid, *job_.ID});
      return r ? base::Ok() : base::Fail(r.error());
    };
  };

  HoldWriter();
  post("created", create("posted"));
  Result<std::int64_t> updated = 0;
  Queue([&] {
    updated = q().JobRun.Where(q().JobRun.RunUID.Eq("posted")).UpdateSimple({q().JobRun.Status.Value("running")});
  });
  post("duplicate", create("posted"));
  post("threw", [](Conn& conn) -> Status {
    (void)conn.Exec("DELETE FROM job_runs");
    throw std::runtime_error("boom");
  });
  {
    log::CaptureLog quiet;
    ReleaseGate();
    JoinCallers();
    await_answers(3);
  }
  EXPECT_TRUE(answers.at("created"));
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(*updated, 1);  // ran after the posted insert
  EXPECT_FALSE(answers.at("duplicate"));
  EXPECT_FALSE(answers.at("threw"));
  EXPECT_EQ(Count("SELECT count(*) FROM job_runs WHERE run_uid = 'posted' AND status = 'running'"), 1);

  HoldWriter();
  post("in lost group", create("lost"));
  Queue([&] {
    (void)store_.pool().Write([](Conn& conn) -> Status {
      (void)conn.Exec("ROLLBACK");
      return base::Fail("database or disk is full");
    });
  });
  ReleaseGate();
  JoinCallers();
  await_answers(4);
  ASSERT_FALSE(answers.at("in lost group"));
  EXPECT_EQ(answers.at("in lost group").error().message(), "database or disk is full");
  EXPECT_EQ(Count("SELECT count(*) FROM job_runs WHERE run_uid = 'lost'"), 0);
}

// The log is copied back into the database beside the writer once it
// passes the threshold, and what was written reads back whole; also when
// the checkpoint connection was opened on a file already in WAL mode and
// has not read anything yet (the server's order), or before the file
// turned to WAL (a checkpoint there copies nothing until it has read).
TEST_F(WriterTest, CheckpointsRunBesideTheWriter) {
  for (bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "writer started on a WAL file" : "file turned to WAL after the writer started");
    if (reopened) store_.Reopen();
    const std::string message(3000, 'm');  // about one page a row
    const std::string prefix = reopened ? "reopened-" : "ckpt-";
    for (int i = 0; i < Writer::kCheckpointFrames + 200; ++i) {
      auto run = NewRun(prefix + std::to_string(i));
      run.Message = message;
      ASSERT_TRUE(q().JobRun.Create(run));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (writer().stats().checkpointed_frames == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(writer().stats().checkpointed_frames, 0u);
    EXPECT_EQ(writer().stats().writer_checkpoints, 0u);
    EXPECT_EQ(Count("SELECT count(*) FROM job_runs WHERE run_uid LIKE '" + prefix + "%' AND length(message) = 3000"),
              Writer::kCheckpointFrames + 200);
    EXPECT_EQ(store_.pool().Query("PRAGMA integrity_check")->rows[0][0].AsText(), "ok");
  }
}

// A reader that keeps the old log in use stops the log from restarting;
// the writer then checkpoints itself once per threshold of growth, not at
// every commit (each one syncs the files inside a caller's commit).
TEST_F(WriterTest, APinnedLogIsNotCheckpointedAtEveryCommit) {
  auto reader = store_.pool().Acquire();
  ASSERT_TRUE(reader);
  ASSERT_TRUE((*reader)->Exec("BEGIN"));
  ASSERT_TRUE((*reader)->Query("SELECT count(*) FROM job_runs"));
  const std::string message(3000, 'm');
  int i = 0;
  auto write = [&] {
    auto run = NewRun("pinned-" + std::to_string(i++));
    run.Message = message;
    return q().JobRun.Create(run).has_value();
  };
  while (writer().stats().writer_checkpoints == 0 && i < 4 * Writer::kWriterCheckpointFrames) ASSERT_TRUE(write());
  ASSERT_EQ(writer().stats().writer_checkpoints, 1u);
  for (int n = 0; n < 40; ++n) ASSERT_TRUE(write());  // well under a threshold of frames
  EXPECT_EQ(writer().stats().writer_checkpoints, 1u);
  ASSERT_TRUE((*reader)->Exec("COMMIT"));
}

TEST_F(WriterTest, TransactionCallbacksRunWholeOnTheWriter) {
  SetDefault(store_.pool_ptr());
  Status inner = base::Ok();
  auto done = q().Transaction([&](Query& tx) -> Status {
    auto run = NewRun("in-tx");
    if (auto n = tx.JobRun.Create(run); !n) return base::Fail(n.error());
    // Through the process-wide set the write would wait for this very
    // callback: it fails at once instead.
    auto global = NewRun("through-global");
    auto through_global = JobRun->Create(global);
    inner = through_global ? base::Ok() : base::Fail(through_global.error());
    auto read = tx.JobRun.Where(tx.JobRun.RunUID.Eq("in-tx")).First();
    return read ? base::Ok() : base::Fail(read.error());
  });
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_FALSE(inner);
  EXPECT_THAT(inner.error().message(), HasSubstr("use the query set the transaction callback was given"));
  EXPECT_EQ(Count("SELECT count(*) FROM job_runs WHERE run_uid = 'in-tx'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM job_runs WHERE run_uid = 'through-global'"), 0);
}

// Writes refused by the file system: every caller of the failed group gets
// an error that says the store was unavailable, nothing of any statement is
// stored, one log record covers the whole burst, and writes succeed again
// once the file system takes them.
class RefusedWritesTest : public WriterTest, public ::testing::WithParamInterface<int> {
 protected:
  // Installed before the fixture's store opens its connections.
  static testing::FailingWrites& Faults() {
    static testing::FailingWrites faults;
    return faults;
  }
  RefusedWritesTest() = default;
  static void SetUpTestSuite() { (void)Faults(); }
};

TEST_P(RefusedWritesTest, EveryCallerOfTheGroupIsToldAndNothingPartialIsStored) {
  auto existing = NewRun("existing");
  ASSERT_TRUE(q().JobRun.Create(existing));
  log::CaptureLog captured(log::Level::kInfo);

  std::vector<Status> results(4, base::Ok());
  auto write_all = [&](const std::string& tag) {
    std::vector<std::function<void()>> calls;
    auto single = NewRun(tag + "-single");
    calls.push_back([&, single]() mutable {
      auto n = q().JobRun.Create(single);
      results[0] = n ? base::Ok() : base::Fail(n.error());
    });
    calls.push_back([&, tag] {
      results[1] = q().Transaction([&](Query& tx) -> Status {
        auto run = NewRun(tag + "-tx");
        if (auto n = tx.JobRun.Create(run); !n) return base::Fail(n.error());
        models::JobRunEvent e;
        e.RunID = *run.ID;
        e.CreatedAt = base::SystemClock().Now();
        e.Kind = "info";
        e.Message = tag;
        auto n = tx.JobRunEvent.Create(e);
        return n ? base::Ok() : base::Fail(n.error());
      });
    });
    calls.push_back([&, tag] {
      std::vector<models::JobRun> many{NewRun(tag + "-m1"), NewRun(tag + "-m2"), NewRun(tag + "-m3")};
      auto n = q().JobRun.Create(many);
      results[2] = n ? base::Ok() : base::Fail(n.error());
    });
    calls.push_back([&, tag] {
      auto n = q().JobRun.Where(q().JobRun.ID.Eq(*existing.ID)).UpdateSimple({q().JobRun.Status.Value(tag)});
      results[3] = n ? base::Ok() : base::Fail(n.error());
    });
    HoldWriter();
    for (auto& call : calls) Queue(call);
  };

  write_all("error");
  Faults().Fail(GetParam());
  ReleaseGate();
  JoinCallers();
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_FALSE(results[i]) << "caller " << i;
    EXPECT_TRUE(IsStoreUnavailable(results[i].error())) << results[i].error().message();
  }
  EXPECT_GT(Faults().refused(), 0);
  // A second failing group within the same burst is not logged again.
  auto again = NewRun("again");
  EXPECT_FALSE(q().JobRun.Create(again));
  EXPECT_EQ(Count("SELECT count(*) FROM job_runs"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM job_run_events"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM job_runs WHERE status = 'queued'"), 1);

  Faults().Pass();
  write_all("success");
  ReleaseGate();
  JoinCallers();
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_TRUE(results[i]) << "caller " << i << ": " << results[i].error().message();
  }
  EXPECT_EQ(Count("SELECT count(*) FROM job_runs"), 6);
  EXPECT_EQ(Count("SELECT count(*) FROM job_run_events"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM job_runs WHERE status = 'success'"), 1);

  auto messages = captured.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "store write failed"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "store writes succeed again"), 1);
}

INSTANTIATE_TEST_SUITE_P(Codes, RefusedWritesTest, ::testing::Values(SQLITE_FULL, SQLITE_READONLY),
                         [](const auto& info) { return info.param == SQLITE_FULL ? "DiskFull" : "ReadOnly"; });

}  // namespace
}  // namespace orvalis::db
