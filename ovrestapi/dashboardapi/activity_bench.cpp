// Latency of the activity feed and the start page's summary through real
// loopback sockets, on stores in WAL mode as the server runs them. Each case
// sends its request over one keep-alive connection and reports p50 and p99
// of the round trip and the process's CPU time per request. Goals:
//   GET /activity (first page of 100), 100,000 activity rows and
//     100,000 runs, as an administrator                 p50 under 300 ms
//   GET /dashboard/summary, 10,000 activity rows, 10,000 runs and 1,000
//     scheduled jobs                                     p50 under 50 ms
// Not a test: <build>/ovrestapi/dashboardapi/activity_bench


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/agentmux/manager.h"
#include "internal/db/db_testing.h"
#include "internal/log/log.h"
#include "internal/testutil/testutil.h"
#include "ovrestapi/activityapi/activityapi.h"
#include "ovrestapi/dashboardapi/dashboardapi.h"
#include "restframe/http_server.h"
#include "restframe/testclient.h"

namespace orvalis {
namespace {

using namespace std::chrono;

// `activity` rows and `runs` runs a few seconds apart going back from now,
// over `jobs` jobs, each on an hourly schedule at its own minute.
void Seed(db::testing::ScratchStore& store, int activity, int runs, int jobs) {
  const base::Time now = base::SystemClock().Now();
  auto seeded = store.q().Transaction([&](db::Query& tx) -> base::Status {
    std::vector<db::models::Job> js;
    for (int i = 0; i < jobs; ++i) {
      db::models::Job j;
      j.Name = "job " + std::to_string(i);
      j.ActionID = 1;
      j.TargetKind = "database";
      j.ScheduleJSON = base::Json{{"kind", "recurring"},
                                  {"mode", "cron"},
                                  {"cron", std::to_string(i % 60) + " * * * *"},
                                  {"startAt", "2026-01-01T00:00:00Z"}};
      j.Enabled = true;
      js.push_back(std::move(j));
    }
    if (auto s = tx.Job.Create(js); !s) return base::Fail(s.error());
    std::vector<db::models::JobRun> rs;
    for (int i = 0; i < runs; ++i) {
      db::models::JobRun r;
      r.RunUID = "run-" + std::to_string(i);
      r.JobID = js[static_cast<std::size_t>(i % jobs)].ID;
      r.JobName = js[static_cast<std::size_t>(i % jobs)].Name;
      r.QueuedAt = now - seconds(3 * (runs - i));
      r.StartedAt = *r.QueuedAt + milliseconds(40);
      r.FinishedAt = *r.StartedAt + milliseconds(900);
      r.Status = i % 11 ? "success" : "error";
      r.TriggeredBy = i % 3 ? std::optional<std::int64_t>(1) : std::nullopt;
      rs.push_back(std::move(r));
    }
    if (auto s = tx.JobRun.Create(rs); !s) return base::Fail(s.error());
    std::vector<db::models::UserActivity> as;
    for (int i = 0; i < activity; ++i) {
      db::models::UserActivity a;
      a.UserID = i % 5;
      a.CreatedAt = now - seconds(3 * (activity - i)) - milliseconds(500);
      a.Action = i % 9 ? "Updated job" : "Logged in";
      a.Details = "Job: job " + std::to_string(i % jobs);
      as.push_back(std::move(a));
    }
    if (auto s = tx.UserActivity.Create(as); !s) return base::Fail(s.error());
    return base::Ok();
  });
  if (!seeded) throw std::runtime_error("seed: " + seeded.error().message());
}

void Measure(std::uint16_t port, const std::string& target, int rounds, double goal_ms) {
  auto client = restframe::TestClient::Connect(port, false);
  if (!client) throw std::runtime_error("connect");
  std::vector<double> ms;
  std::size_t bytes = 0;
  (void)(*client)->Send({"GET", target, {}, ""});  // warm the statement caches
  double cpu0 = testutil::ProcessCpuMs();
  for (int i = 0; i < rounds; ++i) {
    auto start = steady_clock::now();
    auto res = (*client)->Send({"GET", target, {}, ""}, seconds(30));
    ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
    if (!res || res->status != 200) throw std::runtime_error(target + ": failed");
    bytes = res->body.size();
  }
  double cpu = (testutil::ProcessCpuMs() - cpu0) / rounds;
  double p50 = testutil::Percentile(ms, 0.5);
  std::printf("%-22s p50 %8.2f ms  p99 %8.2f ms  cpu %8.2f ms/request  %7zu bytes  goal p50 < %.0f ms: %s\n",
              target.c_str(), p50, testutil::Percentile(ms, 0.99), cpu, bytes, goal_ms, p50 < goal_ms ? "met" : "MISSED");
}

struct Site {
  explicit Site(int activity, int runs, int jobs) {
    (void)store.pool().Exec("PRAGMA journal_mode=WAL;");
    (void)store.pool().ExecOnEveryConnection("PRAGMA synchronous=NORMAL;");
    Seed(store, activity, runs, jobs);
    frame.LogLevel = static_cast<int>(log::Level::kDebug);
    auto& r = frame.router();
    r.Use([](router::RequestContext& c) {
      db::models::OvUser user;
      user.ID = 1;
      user.Admin = true;
      c.Set("user", user);
    });
    activityapi::ActivityEnv env{.q = &store.q(), .store = &store.pool(), .clock = nullptr, .local = std::nullopt};
    activityapi::activityRouter(r, env);
    dashboardapi::DashboardEnv dash{.q = &store.q(), .store = &store.pool(), .clock = nullptr, .agents = &agents,
                                    .local = std::nullopt};
    r.GET("/dashboard/summary", {dashboardapi::getDashboardSummary(dash)});
    frame.SetListeningAddresses({"127.0.0.1:0"});
    if (!frame.StartHttpServer()) throw std::runtime_error("the frame did not start");
    port = frame.HttpPorts().at(0);
  }
  db::testing::ScratchStore store;
  agentmux::Manager agents;
  restframe::HttpFrame frame;
  std::uint16_t port = 0;
};

}  // namespace
}  // namespace orvalis

int main() {
  using namespace orvalis;
  log::InstallDefault(
      std::make_shared<log::Sink>(log::Sink{.level = log::Level::kWarn, .defaults = {}, .write = log::StdoutWriter()}));
  {
    std::printf("feed: 100,000 activity rows, 100,000 runs\n");
    Site feed(100000, 100000, 50);
    Measure(feed.port, "/activity", 30, 300);
    Measure(feed.port, "/activity?q=job%207", 30, 300);
  }
  {
    std::printf("summary: 10,000 activity rows, 10,000 runs, 1,000 scheduled jobs\n");
    Site summary(10000, 10000, 1000);
    Measure(summary.port, "/dashboard/summary", 50, 50);
  }
  return 0;
}
