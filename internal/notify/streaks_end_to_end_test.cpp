// Failure streaks of a real job through the real job runner, raised as
// stored notifications the way start-up wires them: the threshold reached
// (a run refused by a full queue counting as a failure) and the recovery,
// the threshold also posted to a webhook on loopback.

#include <gtest/gtest.h>

#include <atomic>

#include "internal/db/db_testing.h"
#include "internal/jobrun/runner.h"
#include "internal/jobrun/test_fixture.h"
#include "internal/log/log_capture.h"
#include "internal/notifier/http_peer_testing.h"
#include "internal/notify/dispatch.h"
#include "internal/notify/notifications.h"
#include "internal/progress/progress.h"

namespace orvalis::notify {
namespace {

using namespace std::chrono_literals;

class StreaksEndToEnd : public testing::Test {
 protected:
  void TearDown() override { SetDispatch({}); }
  void SetUp() override {
    db::SetDefault(store_.pool_ptr());
    for (auto name : {"alice", "bob"}) {
      db::models::OvUser u;
      u.Email = std::string(name) + "@example.com";
      u.Name = name;
      u.Enabled = true;
      ASSERT_TRUE(db::Q.OvUser.Create(u));
    }
  }

  std::int64_t AddJob(const std::string& name) {
    db::models::Job job;
    job.Name = name;
    job.ActionID = 1;
    job.TargetKind = "database";
    job.Enabled = true;
    EXPECT_TRUE(db::Q.Job.Create(job));
    return *job.ID;
  }
  // The stored notifications of category "job" other than finished-run ones.
  std::vector<Notification> Streaks() {
    auto rows = db::Q.Notification.Where(db::Q.Notification.Category.Eq("job")).Order(db::Q.Notification.ID.Asc()).Find();
    EXPECT_TRUE(rows);
    std::vector<Notification> out;
    for (auto& n : rows.value_or(std::vector<Notification>{})) {
      if (n.Data && (n.Data->contains("consecutive_failures") || n.Data->contains("prev_consecutive_failures"))) {
        out.push_back(std::move(n));
      }
    }
    return out;
  }
  std::int64_t RecipientCount(std::int64_t id) {
    auto n = db::Q.NotificationRecipient.Where(db::Q.NotificationRecipient.NotificationID.Eq(id)).Count();
    EXPECT_TRUE(n);
    return n.value_or(-1);
  }
  template <typename F>
  static bool Eventually(F done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  log::CaptureLog quiet_{log::Level::kError};
  db::testing::ScratchStore store_;
};

TEST_F(StreaksEndToEnd, ThresholdWithAFullQueueRefusalThenRecovery) {
  const std::int64_t job = AddJob("etl");
  std::vector<std::int64_t> blockers;
  for (std::size_t i = 0; i < 1 + jobrun::JobRunner::queueSize; ++i) blockers.push_back(AddJob("blocker"));
  jobrun::testing::Gate gate;
  std::atomic<bool> succeed = false;
  jobrun::JobRunner::Options o;
  o.q = &db::Q;
  o.progress = &progress::Default();
  o.execute = [&](const base::Context& ctx, std::int64_t id, const std::string&) -> execution::RunOutcome {
    if (id == job) {
      if (succeed) return {"success", "completed", std::nullopt};
      return {"error", "step 1 failed", std::nullopt};
    }
    gate.Wait(ctx);
    return {"success", "completed", std::nullopt};
  };
  o.notify = [](const jobrun::Notification& n) {
    TryCreateNotification(n.category, n.severity, n.subject, std::nullopt, n.data);
  };
  o.failure_threshold = [] { return std::int64_t{3}; };
  notifier::testing::HttpPeer peer;
  db::models::Webhook hook;
  hook.Name = "ops";
  hook.URL = peer.URL("/hook/200");
  hook.Events = "job";
  hook.Enabled = true;
  ASSERT_TRUE(db::Q.Webhook.Create(hook));
  Dispatcher dispatcher(ServerDispatchOptions());
  SetDispatch([&](Notification n) { dispatcher.Submit(std::move(n)); });
  auto runner = std::make_unique<jobrun::JobRunner>(std::move(o));
  runner->Start(base::Context::Background(), 1, 10000);

  for (std::int64_t want = 1; want <= 2; ++want) {
    // The worker releases the job only after it recorded the streak and
    // announced the finish, so the next run may at first be refused as
    // "already queued or running"; a refusal of that kind changes nothing.
    ASSERT_TRUE(Eventually([&] { return runner->EnqueueJobRun(job, 0).has_value(); }));
    ASSERT_TRUE(Eventually([&] { return runner->streaks().Streak(job) == want; }));
  }
  EXPECT_TRUE(Streaks().empty());

  // One blocker on the worker, the queue full behind it: the third run of
  // the job is refused, and that refusal is its third failure in a row.
  ASSERT_TRUE(runner->EnqueueJobRun(blockers[0], 0));
  gate.AwaitWaiting(1);
  for (std::size_t i = 1; i < blockers.size(); ++i) ASSERT_TRUE(runner->EnqueueJobRun(blockers[i], 0));
  auto refused = runner->EnqueueJobRun(job, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "job queue is full");

  auto stored = Streaks();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Severity, "error");
  EXPECT_EQ(stored[0].Subject, "Job 'etl' consecutive failures threshold reached");
  EXPECT_FALSE(stored[0].Origin);
  EXPECT_EQ(*stored[0].Data, (base::Json{{"job_id", job},
                                         {"job_name", "etl"},
                                         {"consecutive_failures", 3},
                                         {"last_message", "job queue is full"}}));
  EXPECT_EQ(RecipientCount(*stored[0].ID), 2);
  dispatcher.Drain();
  int posted = 0;
  for (const auto& r : peer.Requests()) {
    if (r.body.find("consecutive failures threshold reached") == std::string::npos) continue;
    ++posted;
    EXPECT_NE(r.body.find("\"consecutive_failures\":3"), std::string::npos) << r.body;
    EXPECT_EQ(r.headers.Get("X-Orvalis-Event"), "job");
  }
  EXPECT_EQ(posted, 1);

  gate.Open();
  succeed = true;
  auto done = [&] {
    auto n = db::Q.JobRun.Where(db::Q.JobRun.Status.Eq("success")).Count();
    return n && *n == static_cast<std::int64_t>(blockers.size());
  };
  ASSERT_TRUE(Eventually(done));
  ASSERT_TRUE(runner->EnqueueJobRun(job, 0));
  ASSERT_TRUE(Eventually([&] { return Streaks().size() == 2; }));
  runner.reset();

  stored = Streaks();
  EXPECT_EQ(stored[1].Severity, "success");
  EXPECT_EQ(stored[1].Subject, "Job 'etl' recovered after failures");
  EXPECT_EQ(*stored[1].Data, (base::Json{{"job_id", job}, {"job_name", "etl"}, {"prev_consecutive_failures", 3}}));
  EXPECT_EQ(RecipientCount(*stored[1].ID), 2);
}

}  // namespace
}  // namespace orvalis::notify
