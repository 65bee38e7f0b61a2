#include "ovrestapi/dashboardapi/dashboardapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agentmux/fake_conn.h"
#include "internal/base/time_text.h"
#include "internal/db/db_testing.h"
#include "restframe/frame_fixture.h"

namespace orvalis::dashboardapi {
namespace {

using namespace std::chrono_literals;

const base::Time kNow = *base::ParseRFC3339("2026-07-01T12:00:30Z");

class DashboardTest : public ::testing::Test {
 protected:
  DashboardTest() : clock_(kNow), store_(&clock_) {}

  void SetUp() override {
    auto& r = lb_.frame->router();
    r.Use([](router::RequestContext& c) {
      db::models::OvUser user;
      user.ID = 1;
      user.Admin = true;
      c.Set("user", user);
    });
    DashboardEnv env;
    env.q = &store_.q();
    env.store = &store_.pool();
    env.clock = &clock_;
    env.agents = &agents_;
    env.local = *scheduler::Zone::Named("Europe/Berlin");
    r.GET("/dashboard/summary", {getDashboardSummary(env)});
    lb_.Start();
  }
  void TearDown() override {
    for (const auto& id : agents_.List()) agents_.Unregister(id);
  }

  void Exec(const std::string& sql, const db::Args& args = {}) {
    auto done = store_.Exec(sql, args);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }
  std::string Stored(base::Time t) { return base::FormatStoredTime(t); }

  std::int64_t AddJob(const std::string& name, const std::string& schedule, bool enabled = true) {
    db::models::Job job;
    job.Name = name;
    job.ActionID = 1;
    job.TargetKind = "database";
    job.ScheduleJSON = *base::ParseJson(schedule);
    job.Enabled = enabled;
    EXPECT_TRUE(store_.q().Job.Create(job));
    return job.ID.value_or(0);
  }
  void AddAgent(const std::string& uuid, std::optional<base::Time> seen) {
    Exec("INSERT INTO agents (uuid, name, status, public_key, last_seen_at) VALUES (?, ?, 'active', 'k', ?)",
         {uuid, uuid, seen ? db::SqlValue(Stored(*seen)) : db::SqlValue()});
  }

  base::Json Summary() {
    auto res = restframe::Fetch(lb_.http_port, false, {"GET", "/dashboard/summary", {}, ""});
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    body_ = res ? res->body : "";
    return base::ParseJson(body_).value_or(base::Json());
  }

  base::FakeClock clock_;
  db::testing::ScratchStore store_;
  agentmux::Manager agents_;
  restframe::LoopbackFrame lb_;
  std::string body_;
};

TEST_F(DashboardTest, AnEmptyInstallationCountsNothingAndListsNothing) {
  Summary();
  EXPECT_EQ(body_,
            R"({"stats":{"jobs":0,"running":0,"actions":0,"connectionsOk":0,"connectionsError":0,)"
            R"("connectionsUnknown":0,"connectionsTotal":0,"agentsKnown":0,"agentsOnline":0,"agentsOffline":0,)"
            R"("agentsPending":0},"upcoming":[],"activity":[]})");
  // A connected agent without a row is online; offline never goes below 0.
  agents_.Register(std::make_shared<agentmux::FakeConn>("agent-x"));
  auto stats = Summary()["stats"];
  EXPECT_EQ(stats["agentsOnline"], 1);
  EXPECT_EQ(stats["agentsKnown"], 0);
  EXPECT_EQ(stats["agentsOffline"], 0);
}

TEST_F(DashboardTest, CountsConnectionsAgentsAndPendingRequests) {
  Exec("INSERT INTO db_connections (name, driver, dsn, auto_check_enabled, auto_check_interval_seconds, enabled, "
       "last_status, created_at, updated_at) VALUES ('a', 'sqlite', 'x', 0, 0, 1, 'ok', ?, ?), "
       "('b', 'sqlite', 'x', 0, 0, 1, NULL, ?, ?)",
       {Stored(kNow), Stored(kNow), Stored(kNow), Stored(kNow)});
  Exec("INSERT INTO shell_connections (name, mode, auto_check_enabled, auto_check_interval_seconds, enabled, "
       "last_status, created_at, updated_at) VALUES ('s', 'localhost', 0, 0, 1, 'error', ?, ?)",
       {Stored(kNow), Stored(kNow)});
  Exec("INSERT INTO webtask_connections (name, base_url, auth_type, auto_check_enabled, auto_check_interval_seconds, "
       "enabled, last_status, created_at, updated_at) VALUES ('w', 'http://x', 'none', 0, 0, 1, 'degraded', ?, ?)",
       {Stored(kNow), Stored(kNow)});
  AddAgent("seen-119s", kNow - 119s);
  AddAgent("seen-121s", kNow - 121s);
  AddAgent("never", std::nullopt);
  agents_.Register(std::make_shared<agentmux::FakeConn>("connected-no-row"));
  agents_.Register(std::make_shared<agentmux::FakeConn>("seen-119s"));  // counted once
  struct Request {
    std::string status;
    base::Time expires;
  } requests[] = {{"pending", kNow + 60s}, {"pending", kNow - 1s}, {"approved", kNow + 60s}};
  int n = 0;
  for (const auto& req : requests) {
    Exec("INSERT INTO agent_registration_requests (request_id, uuid, name, public_key, status, expires_at, "
         "created_at) VALUES (?, ?, 'n', 'k', ?, ?, ?)",
         {"req-" + std::to_string(++n), "u" + std::to_string(n), req.status, Stored(req.expires), Stored(kNow)});
  }
  AddJob("j1", "{}");
  Exec("INSERT INTO job_runs (run_uid, job_id, queued_at, status) VALUES ('a', 1, ?, 'running'), "
       "('b', 1, ?, 'success')",
       {Stored(kNow), Stored(kNow)});
  auto stats = Summary()["stats"];
  EXPECT_EQ(stats, (base::Json{{"jobs", 1}, {"running", 1}, {"actions", 0}, {"connectionsOk", 1},
                               {"connectionsError", 1}, {"connectionsUnknown", 2}, {"connectionsTotal", 4},
                               {"agentsKnown", 3}, {"agentsOnline", 2}, {"agentsOffline", 1},
                               {"agentsPending", 1}}))
      << body_;
}

TEST_F(DashboardTest, UpcomingRunsAreTheFiveSoonestAfterRunsAlreadyServed) {
  const std::string every_minute = R"({"kind":"recurring","mode":"cron","cron":"* * * * *","startAt":"2026-01-01T00:00:00Z"})";
  std::int64_t served = AddJob("every minute, served", every_minute);
  std::int64_t waiting = AddJob("every minute", every_minute);
  AddJob("empty schedule", "{}");
  AddJob("disabled", every_minute, false);
  AddJob("far", R"({"kind":"single","runAt":"2026-07-03T09:00:00Z"})");
  AddJob("farther", R"({"kind":"single","runAt":"2026-07-04T09:00:00Z"})");
  std::int64_t india = AddJob("india", R"({"kind":"single","runAt":"2026-07-01T18:00:00+05:30"})");
  AddJob("farthest", R"({"kind":"single","runAt":"2026-07-05T09:00:00Z"})");
  AddJob("past", R"({"kind":"single","runAt":"2026-06-01T09:00:00Z"})");
  // The served job ran in the current minute; its older run does not decide.
  Exec("INSERT INTO job_runs (run_uid, job_id, queued_at, started_at, finished_at, status) VALUES "
       "('old', ?, ?, ?, ?, 'success'), ('now', ?, ?, ?, ?, 'success')",
       {served, Stored(kNow - 1h), Stored(kNow - 1h), Stored(kNow - 1h), served, Stored(kNow - 20s),
        Stored(kNow - 20s), Stored(kNow - 10s)});
  auto upcoming = Summary()["upcoming"];
  ASSERT_EQ(upcoming.size(), 5u) << body_;
  EXPECT_EQ(upcoming[0], (base::Json{{"id", std::to_string(waiting)}, {"name", "every minute"},
                                     {"when", "2026-07-01T12:00:00Z"}, {"status", "scheduled"}}));
  EXPECT_EQ(upcoming[1]["id"], std::to_string(served));
  EXPECT_EQ(upcoming[1]["when"], "2026-07-01T12:01:00Z") << "the current minute's run already happened";
  EXPECT_EQ(upcoming[2], (base::Json{{"id", std::to_string(india)}, {"name", "india"},
                                     {"when", "2026-07-01T18:00:00+05:30"}, {"status", "scheduled"}}));
  EXPECT_EQ(upcoming[3]["name"], "far");
  EXPECT_EQ(upcoming[4]["name"], "farther");
}

TEST_F(DashboardTest, RecentActivityLeavesOutSignInsAndReadsStoredTimes) {
  struct Row {
    std::string when;
    std::string action;
  } rows[] = {
      {"2026-07-01 11:00:00+00:00", "Created job"},
      {"2026-07-01 11:01:00+00:00", "Deleted job"},
      {"2026-07-01 11:02:00.5+00:00", "Logged in as Admin"},
      {"2026-07-01 13:03:00+02:00", "Updated profile"},
      {"2026-07-01T11:04:00Z", "Created connection"},
      {"2026-07-01 11:05:00+00:00", "  logged IN "},
      {"2026-07-01 11:06:00+00:00", "Logged out"},
      {"2026-07-01 11:07:00+00:00", "login"},
      {"2026-07-01 11:08:00+00:00", "LOGOUT"},
  };
  for (const auto& row : rows) {
    Exec("INSERT INTO user_activity (user_id, created_at, action) VALUES (1, ?, ?)", {row.when, row.action});
  }
  auto activity = Summary()["activity"];
  ASSERT_EQ(activity.size(), 5u) << body_;
  EXPECT_EQ(activity[0], (base::Json{{"id", "ua:5"}, {"when", "2026-07-01T11:04:00Z"}, {"text", "Created connection"}}));
  EXPECT_EQ(activity[1]["when"], "2026-07-01T11:03:00Z");
  EXPECT_EQ(activity[2], (base::Json{{"id", "ua:3"}, {"when", "2026-07-01T11:02:00.5Z"},
                                     {"text", "Logged in as Admin"}}));
  EXPECT_EQ(activity[4]["text"], "Created job");

  // A time text that is no time at all shows the request's time.
  Exec("UPDATE user_activity SET created_at = 'sometime' WHERE id = 5");
  EXPECT_EQ(Summary()["activity"].back()["when"], "2026-07-01T12:00:30Z") << body_;
}

}  // namespace
}  // namespace orvalis::dashboardapi
