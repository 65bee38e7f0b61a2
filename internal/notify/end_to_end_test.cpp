// Notifications raised by the real job runner and scheduler loop, wired as
// start-up wires them, on a scratch store with user rows.

#include <gtest/gtest.h>

#include "internal/base/time_text.h"
#include "internal/db/db_testing.h"
#include "internal/jobrun/runner.h"
#include "internal/log/log_capture.h"
#include "internal/notify/alerts.h"
#include "internal/notify/dispatch.h"
#include "internal/notifier/http_peer_testing.h"
#include "internal/notify/notifications.h"
#include "internal/progress/progress.h"
#include "internal/scheduler/loop.h"

namespace orvalis::notify {
namespace {

using namespace std::chrono_literals;

// Both users must exist before a test raises anything, because the recipient counts of 2 below
// rest on these rows. Fixture members are destroyed after TearDown, so store_ is still alive while
// the dispatch hook is being cleared.
class NotifyEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    // The server's notifications work on the process-wide query set.
    db::SetDefault(store_.pool_ptr());
    for (auto name : {"alice", "bob"}) {
      db::models::OvUser u;
      u.Email = std::string(name) + "@example.com";
      u.Name = name;
      u.Enabled = true;
      ASSERT_TRUE(db::Q.OvUser.Create(u));
      users_.push_back(u.ID);
    }
  }
  // A test may install a hook that refers to its own local dispatcher. That object is gone once
  // the test body returns, so the hook is emptied before another test can raise a notification
  // through it.
  void TearDown() override { SetDispatch({}); }

  // The schedule must be valid JSON text, since the parse result is dereferenced at once. EXPECT
  // is used because gtest's ASSERT macros cannot stand in a function that returns a value.
  std::int64_t AddJob(const std::string& name, const char* schedule = R"({"kind":"manual"})") {
    db::models::Job job;
    job.Name = name;
    job.ActionID = 1;
    job.TargetKind = "database";
    job.Enabled = true;
    job.ScheduleJSON = *base::ParseJson(schedule);
    EXPECT_TRUE(db::Q.Job.Create(job));
    return *job.ID;
  }

  std::vector<Notification> Stored() {
    auto rows = db::Q.Notification.Order(db::Q.Notification.ID.Asc()).Find();
    EXPECT_TRUE(rows);
    return rows.value_or(std::vector<Notification>{});
  }
  // A failed query yields -1, which no real count can equal, so the caller's comparison fails as
  // well.
  std::int64_t RecipientCount(std::int64_t id) {
    auto n = db::Q.NotificationRecipient.Where(db::Q.NotificationRecipient.NotificationID.Eq(id)).Count();
    EXPECT_TRUE(n);
    return n.value_or(-1);
  }

  log::CaptureLog quiet_{log::Level::kError};
  db::testing::ScratchStore store_;
  std::vector<std::int64_t> users_;
};

TEST_F(NotifyEndToEnd, FailedRunIsStoredForEveryUserAndPostedToTheWebhook) {
  notifier::testing::HttpPeer peer;
  db::models::Webhook hook;
  hook.Name = "jobs";
  hook.URL = peer.URL("/hook/204");
  hook.Events = "connection,job";
  hook.Enabled = true;
  ASSERT_TRUE(db::Q.Webhook.Create(hook));
  auto options = ServerDispatchOptions();
  // Overrides just the settings source, with a default-constructed row; the other options stay as
  // ServerDispatchOptions returns them.
  options.settings = [] { return db::models::OvSetting{}; };
  Dispatcher dispatcher(std::move(options));
  SetDispatch([&](Notification n) { dispatcher.Submit(std::move(n)); });

  auto job = AddJob("nightly");
  jobrun::JobRunner::Options o;
  o.q = &db::Q;
  o.progress = &progress::Default();
  // No step is really run: the outcome is fixed, and its text "step 1 failed" must come back at
  // the end of the stored subject.
  o.execute = [](const base::Context&, std::int64_t, const std::string&) {
    return execution::RunOutcome{"error", "step 1 failed", std::nullopt};
  };
  o.notify = [](const jobrun::Notification& n) {
    TryCreateNotification(n.category, n.severity, n.subject, std::nullopt, n.data);
  };
  o.failure_threshold = [] { return std::int64_t{3}; };
  auto runner = std::make_unique<jobrun::JobRunner>(std::move(o));
  runner->Start(base::Context::Background(), 1, 100);
  auto run = runner->EnqueueJobRun(job, 0);
  ASSERT_TRUE(run) << run.error().message();
  // The run finishes in the background, so the store is polled for up to 500 x 10 ms = 5 s. The
  // loop ends at the first stored row; on a timeout the size check below reports the failure.
  for (int i = 0; i < 500 && Stored().empty(); ++i) std::this_thread::sleep_for(10ms);
  runner.reset();

  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Category, "job");
  EXPECT_EQ(stored[0].Severity, "error");
  EXPECT_EQ(stored[0].Subject, "Job 'nightly' finished: step 1 failed");
  EXPECT_FALSE(stored[0].Origin);
  ASSERT_TRUE(stored[0].Data);
  EXPECT_EQ((*stored[0].Data)["run_id"], *run);
  EXPECT_EQ(RecipientCount(*stored[0].ID), 2);

  // Submit hands the notification to the dispatcher, so it has to be drained before the peer's
  // requests are counted.
  dispatcher.Drain();
  auto posts = peer.Requests();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].headers.Get("X-Orvalis-Event"), "job");
  auto body = base::ParseJson(posts[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["id"], *stored[0].ID);
  EXPECT_EQ((*body)["data"]["job_name"], "nightly");
  EXPECT_EQ((*body)["data"]["run_id"], *run);
}

TEST_F(NotifyEndToEnd, LateDispatchStoresTheMissedWindowWarning) {
  // Slots lie on a five-minute grid. The jobs are loaded at 10:04:30 and dispatched at 10:13:20,
  // when the 10:05 and 10:10 slots are 8:20 and 3:20 old. Both exceed the two-minute grace, yet a
  // single warning is expected.
  auto job = AddJob("five", R"({"kind":"recurring","startAt":"2025-01-01T00:00:00Z","rule":{"freq":"minute","interval":5}})");
  base::FakeClock clock(*base::ParseRFC3339("2025-03-10T10:04:30Z"));
  SetJobMissGrace(2min);
  scheduler::LoopOptions options;
  options.dispatch = [](std::int64_t, std::int64_t) -> base::Status { return base::Ok(); };
  options.notify = [](const scheduler::Notice& n) {
    TryCreateNotification(n.category, n.severity, n.subject, std::nullopt, n.data);
  };
  // The scheduler gets a pointer, so moving this clock after loadJobs changes the time dispatchDue
  // sees without any waiting.
  options.clock = &clock;
  options.query = &db::Q;
  scheduler::Scheduler s(std::move(options));
  log::Logger logger;
  auto entries = s.loadJobs(logger, {});
  clock.Set(*base::ParseRFC3339("2025-03-10T10:13:20Z"));
  s.dispatchDue(logger, entries);

  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Severity, "warning");
  EXPECT_EQ(stored[0].Subject, "Job 'five' missed schedule window");
  EXPECT_EQ((*stored[0].Data)["job_id"], job);
  EXPECT_EQ(RecipientCount(*stored[0].ID), 2);
}

}  // namespace
}  // namespace orvalis::notify
