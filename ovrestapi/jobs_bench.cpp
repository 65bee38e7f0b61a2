// Latency of the job and run reads through real loopback sockets, on a
// store in WAL mode (as the server runs it) holding 200 jobs and 100,000
// runs, one of which has 100 shell steps with their output and 1,000
// events. Each case sends its request over one keep-alive connection and
// reports p50 and p99 of the round trip. Goals:
//   GET /jobs                          under 150 ms
//   GET /runs                          under 50 ms
//   GET /runs?q=...                    under 100 ms
//   GET /runs/:id (100 steps, 1,000 events)  under 10 ms
// Besides the round trip, each case reports the process's CPU time per
// request (cpu_ms), which contention for the cores does not inflate as much.
// Not a test: build-<dir>/ovrestapi/jobs_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/db/db_testing.h"
#include "internal/log/log.h"
#include "internal/testutil/testutil.h"
#include "ovrestapi/jobs.h"
#include "restframe/http_server.h"
#include "restframe/testclient.h"

namespace orvalis::ovrestapi {
namespace {

using namespace std::chrono;

constexpr int kJobs = 200;
constexpr int kRunsPerJob = 500;
constexpr int kSteps = 100;
constexpr int kEvents = 1000;
const std::string kDetailRun = "run-detail";

std::string RunUID(std::int64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "r%019lld", static_cast<long long>(i));
  return buf;
}

class Server {
 public:
  Server() {
    log::InstallDefault(
        std::make_shared<log::Sink>(log::Sink{.level = log::Level::kWarn, .defaults = {}, .write = log::StdoutWriter()}));
    (void)store_.pool().Exec("PRAGMA journal_mode=WAL;");
    (void)store_.pool().ExecOnEveryConnection("PRAGMA synchronous=NORMAL;");
    auto seeded = store_.q().Transaction([this](db::Query& tx) { return Seed(tx); });
    if (!seeded) throw std::runtime_error("seed: " + seeded.error().message());

    frame_.LogLevel = static_cast<int>(log::Level::kDebug);  // GET requests are not logged, as in the server
    auto& r = frame_.router();
    r.Use([](router::RequestContext& c) {
      db::models::OvUser user;
      user.ID = 5;
      c.Set("user", user);
    });
    JobsEnv env;
    env.q = &store_.q();
    env.progress = &progress_;
    jobsRouter(r, env);
    runsRouter(r, env);
    frame_.SetListeningAddresses({"127.0.0.1:0"});
    if (!frame_.StartHttpServer()) throw std::runtime_error("the frame did not start");
    port_ = frame_.HttpPorts().at(0);
  }

  std::uint16_t port() const { return port_; }

 private:
  // Jobs of two name families, each with runs a minute apart going back from
  // now: mostly successes, some errors, and a few canceled before they began.
  base::Status Seed(db::Query& tx) {
    const base::Time now = base::SystemClock().Now();
    std::vector<db::models::Job> jobs;
    for (int i = 0; i < kJobs; ++i) {
      db::models::Job j;
      j.Name = (i % 2 ? "nightly export " : "hourly sync ") + std::to_string(i);
      j.ActionID = 1;
      j.ConnectionID = 1;
      j.TargetKind = "database";
      j.ScheduleJSON = i % 4 == 3 ? base::Json{{"kind", "manual"}}
                                  : base::Json{{"kind", "recurring"},
                                               {"mode", "cron"},
                                               {"cron", i % 2 ? "0 2 * * *" : "*/15 * * * *"},
                                               {"startAt", "2026-01-01T00:00:00Z"}};
      j.Enabled = i % 10 != 0;
      jobs.push_back(std::move(j));
    }
    if (auto s = tx.Job.Create(jobs); !s) return base::Fail(s.error());

    std::vector<db::models::JobRun> runs;
    runs.reserve(static_cast<std::size_t>(kJobs) * kRunsPerJob);
    for (int n = 0; n < kRunsPerJob; ++n) {
      for (const auto& j : jobs) {
        const std::int64_t i = static_cast<std::int64_t>(runs.size());
        db::models::JobRun run;
        run.RunUID = RunUID(i);
        run.JobID = j.ID;
        run.JobName = j.Name;
        run.ConnectionID = 1;
        run.ActionID = 1;
        run.ConnectionKind = "database";
        run.QueuedAt = now - minutes(kJobs * kRunsPerJob - i);
        run.TriggerSource = i % 7 ? "schedule" : "manual";
        if (i % 53 == 0) {
          run.Status = "canceled";
          run.Message = "canceled by user";
          run.FinishedAt = *run.QueuedAt + seconds(3);
        } else {
          run.StartedAt = *run.QueuedAt + milliseconds(40);
          run.FinishedAt = *run.StartedAt + milliseconds(250 + i % 5000);
          run.Status = i % 11 ? "success" : "error";
          run.Message = i % 11 ? "completed" : "step 2 failed: no such table: staging";
          run.RowsAffected = i % 1000;
        }
        runs.push_back(std::move(run));
      }
    }
    // The run whose detail is read: the newest, with shell steps.
    runs.back().RunUID = kDetailRun;
    runs.back().ConnectionKind = "shell";
    if (auto s = tx.JobRun.Create(runs); !s) return base::Fail(s.error());
    return SeedDetail(tx, runs.back());
  }

  static base::Status SeedDetail(db::Query& tx, const db::models::JobRun& run) {
    std::vector<db::models::JobRunStep> steps;
    for (int i = 0; i < kSteps; ++i) {
      db::models::JobRunStep s;
      s.RunID = *run.ID;
      s.StepOrder = i + 1;
      s.StepName = "step " + std::to_string(i + 1);
      s.Status = "success";
      s.StartedAt = *run.StartedAt + milliseconds(i);
      s.FinishedAt = *s.StartedAt + milliseconds(1);
      s.CommandText = "ls -l /var/log/app-" + std::to_string(i);
      s.ShellPath = "/bin/sh";
      s.WorkingDir = "/srv";
      s.ExitCode = 0;
      steps.push_back(std::move(s));
    }
    if (auto s = tx.JobRunStep.Create(steps); !s) return base::Fail(s.error());
    std::vector<db::models::JobRunShellIo> io;
    for (const auto& s : steps) {
      db::models::JobRunShellIo row;
      row.StepID = *s.ID;
      row.StdoutText = std::string(2000, 'o');
      row.StderrText = "";
      row.StdoutBytes = 2000;
      row.StdoutTotalBytes = 2000;
      io.push_back(std::move(row));
    }
    if (auto s = tx.JobRunShellIo.Create(io); !s) return base::Fail(s.error());
    std::vector<db::models::JobRunEvent> events;
    for (int i = 0; i < kEvents; ++i) {
      db::models::JobRunEvent e;
      e.RunID = *run.ID;
      e.StepID = steps[static_cast<std::size_t>(i % kSteps)].ID;
      e.CreatedAt = *run.StartedAt + microseconds(i * 100);
      e.Kind = i % 10 ? "log" : "step";
      e.Message = "line " + std::to_string(i) + " of the step's output";
      e.Data = base::Json{{"n", i}};
      events.push_back(std::move(e));
    }
    if (auto s = tx.JobRunEvent.Create(events); !s) return base::Fail(s.error());
    return base::Ok();
  }

  db::testing::ScratchStore store_;
  progress::Store progress_;
  restframe::HttpFrame frame_;
  std::uint16_t port_ = 0;
};

Server& Shared() {
  static Server server;
  return server;
}

void BM_Get(benchmark::State& state, const std::string& target) {
  auto client = restframe::TestClient::Connect(Shared().port(), false);
  if (!client) return state.SkipWithError(client.error().message().c_str());
  std::vector<double> ms;
  std::size_t bytes = 0;
  const double cpu_before = testutil::ProcessCpuMs();
  for (auto _ : state) {
    auto start = steady_clock::now();
    auto res = (*client)->Send({"GET", target, {}, ""});
    ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
    if (!res || res->status != 200) {
      std::string why = res ? std::to_string(res->status) + " " + res->body : res.error().message();
      return state.SkipWithError(why.c_str());
    }
    bytes = res->body.size();
  }
  state.counters["p50_ms"] = testutil::Percentile(ms, 0.50);
  state.counters["p99_ms"] = testutil::Percentile(ms, 0.99);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  // Work per request in the whole process (server and client), which the
  // round trip hides when other processes compete for the cores.
  state.counters["cpu_ms"] = (testutil::ProcessCpuMs() - cpu_before) / static_cast<double>(ms.size());
}

BENCHMARK_CAPTURE(BM_Get, jobs, std::string("/jobs"))->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Get, runs, std::string("/runs"))->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);
// A job-name family: half of the runs match.
BENCHMARK_CAPTURE(BM_Get, runs_q_half, std::string("/runs?q=nightly"))
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Nothing matches: every row is looked at.
BENCHMARK_CAPTURE(BM_Get, runs_q_none, std::string("/runs?q=zz-no-such-text"))
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Every event, and the first page of 500 that a plain request gets.
BENCHMARK_CAPTURE(BM_Get, run_detail, "/runs/" + kDetailRun + "?events_limit=1000")
    ->Iterations(500)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Get, run_detail_first_page, "/runs/" + kDetailRun)
    ->Iterations(500)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvalis::ovrestapi

BENCHMARK_MAIN();
