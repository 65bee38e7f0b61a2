/*
 * Sends real HTTP requests to the job and run routes and lets a test check the answer, the stored
 * rows and the recorded activity. Do goes through FetchAnswer to the loopback port, and the
 * handlers reach the runner through the callbacks in JobsEnv. Store, progress and clock are shared
 * by the routes, the runner and the test, so all see the same state. SetUp has the server
 * listening but leaves the runner idle, so a test that needs a run must call StartRunner first.
 */
#pragma once
// Test fixture of the job and run resources: both route tables on a
// loopback frame over a scratch store, a fake clock, the server zone
// Europe/Berlin, a job runner of its own (started on demand) whose executor
// waits at a gate, a middleware that signs every request in as user 5 (or
// the id in X-Test-User) and a recorder that captures the activity rows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/time_text.h"
#include "internal/db/db_testing.h"
#include "internal/jobrun/runner.h"
#include "internal/jobrun/test_fixture.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "ovrestapi/jobs.h"
#include "restframe/frame_fixture.h"

namespace orvalis::ovrestapi::testing {

// Bad text fails the test but still yields a default time, so the function can be used in a member
// initializer.
inline base::Time T(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(base::Time{});
}

using ::orvalis::jobrun::testing::Gate;

// Status 0 means that no answer came. An empty body, as with a 204, leaves json null.
struct Answer {
  int status = 0;
  std::string body;
  base::Json json;
};

// One request to the loopback frame on `port`, its body read as JSON.
inline Answer FetchAnswer(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::string& body, std::vector<std::pair<std::string, std::string>> headers) {
  auto res = restframe::Fetch(port, false, {method, target, std::move(headers), body});
  // The streamed text is evaluated only when the check fails, so the error is not asked of a good
  // result.
  EXPECT_TRUE(res) << method << " " << target << ": " << res.error().message();
  Answer a;
  if (!res) return a;
  a.status = res->status;
  a.body = res->body;
  // A body that does not parse becomes a marker string, which keeps it apart from the null of an
  // empty body.
  if (!res->body.empty()) a.json = base::ParseJson(res->body).value_or(base::Json("<not json>"));
  return a;
}

class JobsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recorder is set outside the fixture and captures this, so TearDown has to take it away
    // before the object is gone.
    apiutil::SetActivityRecorder([this](std::int64_t user, const std::string& action, const std::string& details,
                                        const std::string& ip, const std::string& ua) -> base::Status {
      std::lock_guard lock(mu_);
      activity_.push_back(std::to_string(user) + " " + action + " | " + details + " | " + ip + " | " + ua);
      return base::Ok();
    });
    jobrun::JobRunner::Options o;
    o.q = &store_.q();
    o.progress = &progress_;
    o.clock = &clock_;
    o.failure_threshold = [] { return std::int64_t{3}; };
    // Pauses the runner asks for through this hook take no time.
    o.sleep = [](base::Duration) {};
    // Looks execute_ up at each run, so a test may replace it after SetUp.
    o.execute = [this](const base::Context& ctx, std::int64_t job, const std::string& run) {
      return execute_(ctx, job, run);
    };
    runner_ = std::make_unique<jobrun::JobRunner>(std::move(o));

    auto& r = lb_.frame->router();
    r.Use([](router::RequestContext& c) {
      db::models::OvUser user;
      user.ID = 5;
      user.Email = "tester@example.com";
      // The header must hold a decimal number, since stoll throws on anything else.
      if (auto id = c.request().headers.Get("X-Test-User"); !id.empty()) user.ID = std::stoll(std::string(id));
      c.Set("user", user);
    });
    JobsEnv env;
    env.q = &store_.q();
    env.enqueue = [this](std::int64_t job, std::int64_t user) { return runner_->EnqueueJobRun(job, user); };
    env.cancel = [this](const std::string& run) { return runner_->CancelRun(run); };
    env.progress = &progress_;
    env.clock = &clock_;
    env.local = *scheduler::Zone::Named("Europe/Berlin");
    // Routes are added after the middleware that sets the user and before the server starts.
    jobsRouter(r, env);
    runsRouter(r, env);
    lb_.Start();
  }
  void TearDown() override { apiutil::SetActivityRecorder(nullptr); }

  void StartRunner(int workers = 1) { runner_->Start(base::Context::Background(), workers, 1000); }

  Answer Do(const std::string& method, const std::string& target, const std::string& body = "",
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    // A fixed agent text, so that activity rows can be compared whole.
    headers.emplace_back("User-Agent", "jobs-test/1");
    return FetchAnswer(lb_.http_port, method, target, body, std::move(headers));
  }

  // The job id a create answered, or 0.
  std::int64_t Create(const std::string& body) {
    auto a = Do("POST", "/jobs", body);
    EXPECT_EQ(a.status, 200) << body << " -> " << a.body;
    return a.json.is_object() && a.json.contains("id") ? a.json["id"].get<std::int64_t>() : 0;
  }

  std::int64_t AddShellConnection(const std::string& name) {
    db::models::ShellConnection sc;
    sc.Name = name;
    sc.Mode = "localhost";
    sc.AutoCheckEnabled = 0;
    sc.AutoCheckIntervalSeconds = 0;
    sc.Enabled = true;
    EXPECT_TRUE(store_.q().ShellConnection.Create(sc));
    return sc.ID.value_or(0);
  }

  std::int64_t AddAction(const std::string& name, const std::string& type) {
    db::models::Action a;
    a.Name = name;
    // Only database actions get a dialect; the other types store an empty one.
    a.Dialect = type == "database" ? "sqlite" : "";
    a.ActionType = type;
    a.Enabled = true;
    EXPECT_TRUE(store_.q().Action.Create(a));
    return a.ID.value_or(0);
  }

  // A job_runs row written directly; `edit` fills it in.
  std::int64_t AddRun(std::int64_t jobID, const std::string& runUID,
                      const std::function<void(db::models::JobRun&)>& edit = {}) {
    db::models::JobRun run;
    run.RunUID = runUID;
    run.JobID = jobID;
    run.Status = "success";
    run.QueuedAt = clock_.Now();
    // Runs last before the insert, so it can override the defaults above, such as the status.
    if (edit) edit(run);
    EXPECT_TRUE(store_.q().JobRun.Create(run));
    return run.ID.value_or(0);
  }

  // The stored schedule_json text of a job.
  std::string StoredSchedule(std::int64_t id) {
    // Plain SQL, because the row type's JSON field would rewrite the text. The fallbacks tell a
    // null column from a missing row.
    auto rows = store_.pool().Query("SELECT schedule_json FROM jobs WHERE id = ?", {db::SqlValue(id)});
    EXPECT_TRUE(rows && !rows->empty());
    return rows && !rows->empty() ? rows->rows[0][0].AsText().value_or("<null>") : "<none>";
  }

  std::vector<std::string> Activity() {
    std::lock_guard lock(mu_);
    return activity_;
  }

  // Declared before the store and the progress store, whose initializers use it.
  base::FakeClock clock_{T("2026-03-10T12:30:15Z")};
  db::testing::ScratchStore store_{&clock_};
  progress::Store progress_{clock_};
  Gate gate_;
  // A run blocks here until the gate lets it through. A false from Wait is reported as a canceled
  // run, otherwise the run succeeds.
  std::function<execution::RunOutcome(const base::Context&, std::int64_t, const std::string&)> execute_ =
      [this](const base::Context& ctx, std::int64_t, const std::string&) -> execution::RunOutcome {
    if (!gate_.Wait(ctx)) return {"canceled", "canceled by user", {}};
    return {"success", "completed", {}};
  };
  std::unique_ptr<jobrun::JobRunner> runner_;
  std::mutex mu_;
  std::vector<std::string> activity_;
  // Declared last and so destroyed first, ahead of the runner, activity list and store that its
  // handlers use.
  restframe::LoopbackFrame lb_;
};

}  // namespace orvalis::ovrestapi::testing
