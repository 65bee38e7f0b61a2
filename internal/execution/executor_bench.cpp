// What the engine costs per SQL step: a run of 100 `SELECT 1` steps through
// ExecuteJob (loads, pre-created step rows, binding, reports, fields) on a
// SQLite file, against the same 100 statements through the raw session
// runner. The difference of the per_step counters is the engine's overhead;
// the goal is under 50 µs. The store runs in WAL mode with synchronous
// NORMAL, as the server sets it. Not a test: run it by hand.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <stdexcept>

#include "internal/db/db_testing.h"
#include "internal/execution/executor.h"
#include "internal/progress/progress.h"
#include "internal/secret/secret.h"
#include "internal/sqlrunner/runner.h"

namespace {

using namespace orvalis;
using base::Context;

constexpr int kSteps = 100;

template <typename T>
T Must(base::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

// One store with one job of kSteps steps on one SQLite target, shared by
// every iteration.
struct Fixture {
  Fixture() {
    db::SetDefault(store.pool_ptr());
    Must(store.pool().Exec("PRAGMA journal_mode=WAL;"));
    Must(store.pool().Exec("PRAGMA synchronous=NORMAL;"));
    secret::Setup("executor-bench-master-key");
    target = dir.Join("target.db");
    sqlite3* handle = nullptr;
    sqlite3_open(target.c_str(), &handle);
    sqlite3_close(handle);

    auto& q = store.q();
    db::models::Action action;
    action.Name = "bench";
    action.Dialect = "sqlite";
    action.ActionType = "database";
    action.Enabled = true;
    Must(q.Action.Create(action));
    for (int i = 1; i <= kSteps; ++i) {
      db::models::ActionStep step;
      step.ActionID = *action.ID;
      step.StepOrder = i;
      step.Name = "step " + std::to_string(i);
      step.SqlText = "SELECT 1";
      Must(q.ActionStep.Create(step));
    }
    db::models::DbConnection conn;
    conn.Name = "bench";
    conn.Driver = "sqlite";
    conn.Dsn = Must(secret::Encrypt(target));
    conn.AutoCheckEnabled = 0;
    conn.AutoCheckIntervalSeconds = 0;
    conn.Enabled = true;
    Must(q.DbConnection.Create(conn));
    db::models::Job job;
    job.Name = "bench";
    job.ActionID = *action.ID;
    job.TargetKind = "database";
    job.ConnectionID = *conn.ID;
    job.Enabled = true;
    Must(q.Job.Create(job));
    job_id = *job.ID;
  }

  std::string NewRun(bool with_row = true) {
    if (!with_row) return "bench-run-" + std::to_string(++runs);
    db::models::JobRun run;
    run.RunUID = "bench-run-" + std::to_string(++runs);
    run.JobID = job_id;
    run.QueuedAt = base::SystemClock().Now();
    run.Status = "running";
    Must(store.q().JobRun.Create(run));
    return *run.RunUID;
  }

  orvalis::testutil::TempDir dir;
  db::testing::ScratchStore store;
  std::string target;
  std::int64_t job_id = 0;
  int runs = 0;
};

Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

void PerStep(benchmark::State& state) {
  state.counters["per_step"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kSteps), benchmark::Counter::kIsRate |
                                                                              benchmark::Counter::kInvert);
}

void BM_RawSession(benchmark::State& state) {
  Fixture& f = Shared();
  sqlrunner::LocalRunner runner;
  for (auto _ : state) {
    auto st = runner.RunInSession(Context::Background(), "sqlite", f.target, [](sqlrunner::SessionRunner& s) {
      for (int i = 0; i < kSteps; ++i) benchmark::DoNotOptimize(s.Query(Context::Background(), "SELECT 1", {}, 100));
      return base::Ok();
    });
    if (!st) return state.SkipWithError(st.error().message().c_str());
  }
  PerStep(state);
}

// state.range(0) == 0: no run row, so no step rows are pre-created (what
// the store writes cost, apart from the engine itself).
void BM_ExecuteJob(benchmark::State& state) {
  Fixture& f = Shared();
  log::InstallDefault(std::make_shared<log::Sink>(log::Sink{log::Level::kError, {}, [](std::string_view) {}}));
  for (auto _ : state) {
    state.PauseTiming();
    std::string run = f.NewRun(state.range(0) != 0);
    state.ResumeTiming();
    auto outcome = execution::ExecuteJob(Context::Background(), f.job_id, run);
    if (outcome.status != "success") return state.SkipWithError(outcome.message.c_str());
    state.PauseTiming();
    progress::Default().OnRunFinished(f.job_id, run, outcome.status, outcome.message);
    progress::Default().ExpireDue(base::SystemClock().Now() + progress::Store::kRetention + std::chrono::seconds(1));
    state.ResumeTiming();
  }
  PerStep(state);
}

// The share of the progress store: the two reports of one step with the
// fields of a `SELECT 1` step, no recorder installed.
void BM_ProgressReports(benchmark::State& state) {
  const base::Json fields = {{"executed_code", "SELECT 1"},
                             {"executed_args", base::Json::array()},
                             {"rows_count", 1},
                             {"result_lines", base::Json::array({{{"1", 1}}})}};
  int run = 0;
  for (auto _ : state) {
    std::string id = "bench-progress-" + std::to_string(run++ / kSteps);
    progress::Default().OnStepStarted(1, id, 0, "step");
    progress::Default().OnStepFinished(1, id, 0, "step", "success", "ok", fields);
  }
  state.counters["per_step"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate |
                                                                     benchmark::Counter::kInvert);
}

BENCHMARK(BM_RawSession)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgressReports);
BENCHMARK(BM_ExecuteJob)->ArgName("step_rows")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
