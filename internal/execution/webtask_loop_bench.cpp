// Web-task steps per second through the whole step loop (request building,
// the exchange and step rows in a scratch store, progress reports) beside a
// plain runner loop sending the same requests. Goal: the step loop within
// 1.3x of the plain loop. Argument 0 asks the loopback peer to answer at
// once, 2 to take 2 ms as a nearby real peer would. On a busy machine
// compare medians:
//   webtask_loop_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "internal/db/db_testing.h"
#include "internal/execution/executor.h"
#include "internal/secret/secret.h"
#include "internal/webtaskrun/local_runner.h"
#include "internal/webtaskrun/testserver.h"

namespace orvalis::execution {
namespace {

constexpr int kStepsPerRun = 20;

// The step path for a peer that answers after `ms` milliseconds.
std::string StepPath(std::int64_t ms) { return ms == 0 ? "/json" : "/slow?ms=" + std::to_string(ms); }

webtaskrun::TestServer& Server() {
  static webtaskrun::TestServer server;
  return server;
}

const webtaskrun::HeaderMap& StepHeaders() {
  static const webtaskrun::HeaderMap headers{{"Accept", "application/json"}, {"Authorization", "Bearer bench"}};
  return headers;
}

// The one scratch store of the process, with the server's store settings.
db::testing::ScratchStore& Store() {
  static db::testing::ScratchStore* store = [] {
    auto* s = new db::testing::ScratchStore();
    db::SetDefault(s->pool_ptr());
    (void)s->pool().Exec("PRAGMA journal_mode=WAL;");
    (void)s->pool().ExecOnEveryConnection("PRAGMA synchronous=NORMAL;");
    secret::Setup("webtask-loop-bench-key");
    return s;
  }();
  return *store;
}

// A stored job whose action has kStepsPerRun GET steps with a status check.
struct BenchJob {
  db::models::Job job;
  db::models::Action action;
  int runs = 0;

  explicit BenchJob(std::int64_t peer_ms) {
    auto& q = Store().q();
    const std::string name = "bench " + std::to_string(peer_ms);
    action.Name = name;
    action.Dialect = "generic";
    action.ActionType = "webtask";
    action.Enabled = true;
    (void)q.Action.Create(action);
    for (int i = 0; i < kStepsPerRun; ++i) {
      db::models::WebtaskActionStep step;
      step.ActionID = *action.ID;
      step.StepOrder = i + 1;
      step.Name = "get " + std::to_string(i);
      step.Method = "GET";
      step.URL = StepPath(peer_ms);
      step.Headers = base::Json{{"Accept", "application/json"}};
      step.Expectation = base::Json{{"kind", "statusCode"}};
      (void)q.WebtaskActionStep.Create(step);
    }
    db::models::WebtaskConnection conn;
    conn.Name = name;
    conn.BaseURL = Server().URL();
    conn.AuthType = "bearer";
    conn.AuthConfig = base::Json{{"token", *secret::Encrypt("bench")}};
    conn.AutoCheckEnabled = 0;
    conn.AutoCheckIntervalSeconds = 0;
    conn.Enabled = true;
    (void)q.WebtaskConnection.Create(conn);
    job.Name = name;
    job.ActionID = *action.ID;
    job.TargetKind = "webtask";
    job.WebtaskConnectionID = conn.ID;
    job.Enabled = true;
    (void)q.Job.Create(job);
  }

  std::string NewRun() {
    db::models::JobRun run;
    run.RunUID = "bench-" + std::to_string(*job.ID) + "-" + std::to_string(++runs);
    run.JobID = *job.ID;
    run.QueuedAt = base::SystemClock().Now();
    run.Status = "running";
    (void)Store().q().JobRun.Create(run);
    return *run.RunUID;
  }
};

void BM_WebTaskStepLoop(benchmark::State& state) {
  static std::map<std::int64_t, std::unique_ptr<BenchJob>> jobs;
  auto& slot = jobs[state.range(0)];
  if (!slot) slot = std::make_unique<BenchJob>(state.range(0));
  BenchJob& bench = *slot;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string run = bench.NewRun();
    Vars vars;
    state.ResumeTiming();
    RunOutcome out = executeWebTaskJob(base::Context::Background(), log::Logger(), bench.job, bench.action, run, vars);
    if (out.status != "success") state.SkipWithError(out.message.c_str());
  }
  state.SetItemsProcessed(state.iterations() * kStepsPerRun);
}

// The same requests through local runners sharing one client, nothing stored.
void BM_PlainRunnerLoop(benchmark::State& state) {
  const std::string url = Server().URL(StepPath(state.range(0)));
  for (auto _ : state) {
    auto client = std::make_shared<webtaskrun::Client>();
    for (int i = 0; i < kStepsPerRun; ++i) {
      webtaskrun::LocalRunner runner(client);
      auto got = runner.Execute(base::Context::Background(), "GET", url, StepHeaders(), std::nullopt,
                                std::chrono::seconds(30), "Authorization");
      if (!got || got->StatusCode != 200) state.SkipWithError("request failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kStepsPerRun);
}

BENCHMARK(BM_WebTaskStepLoop)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainRunnerLoop)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvalis::execution

BENCHMARK_MAIN();
