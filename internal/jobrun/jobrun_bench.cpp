// Throughput and latency of the job runner with full recording: single-step
// runs whose step is an SQLite "SELECT 1", through 4 workers.
//   BM_PacedAdmission: runs enqueued one after another at the admission
//     pace (burst 1, 1000 per second); runs/s and queued-to-started latency.
//   BM_WorkerPath/<workers>: a full queue released at once; runs/s of the
//     workers and the recorder alone (4 workers, and 1 for comparison).
// Run by hand: build-<dir>/internal/jobrun/jobrun_bench

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>

#include "internal/db/db_testing.h"
#include "internal/db/writer.h"
#include "internal/jobrun/runner.h"
#include "internal/log/log_capture.h"
#include "internal/testutil/testutil.h"

namespace orvalis::jobrun {
namespace {

using namespace std::chrono;

struct Bench {
  Bench(int burst, int workers) {
    (void)store.pool().Exec("PRAGMA journal_mode=WAL;");
    (void)store.pool().ExecOnEveryConnection("PRAGMA synchronous=NORMAL;");
    db::models::Job job;
    job.Name = "bench";
    job.ActionID = 1;
    job.TargetKind = "database";
    job.Enabled = true;
    for (int i = 0; i < kJobs; ++i) {
      job.ID.reset();
      (void)store.q().Job.Create(job);
      jobs.push_back(*job.ID);
    }
    JobRunner::Options o;
    o.q = &store.q();
    o.progress = &progress;
    o.execute = [this](const base::Context&, std::int64_t jobID, const std::string& run) {
      return Execute(jobID, run);
    };
    o.activity = [this](std::int64_t, const std::string&, const std::string&) { finished.fetch_add(1); };
    runner = std::make_unique<JobRunner>(std::move(o));
    runner->Start(base::Context::Background(), workers, burst);
  }

  // What the engine does for one SQL step, minus the step's own work.
  execution::RunOutcome Execute(std::int64_t jobID, const std::string& run) {
    {
      std::unique_lock lock(gate_mu);
      gate_cv.wait(lock, [&] { return open; });
    }
    auto& q = store.q();
    auto row = q.JobRun.Where(q.JobRun.RunUID.Eq(run)).Select({q.JobRun.ID}).First();
    db::models::JobRunStep step;
    step.RunID = row ? row->ID.value_or(0) : 0;
    step.StepOrder = 1;
    step.StepName = "select";
    step.Status = "queued";
    (void)q.JobRunStep.Create(step);
    progress.OnStepStarted(jobID, run, 0, "select");
    auto rows = store.pool().Query("SELECT 1");
    progress.OnStepFinished(jobID, run, 0, "select", rows ? "success" : "error", "",
                            base::Json{{"rows_count", 1}, {"executed_code", "SELECT 1"}});
    return {"success", "completed", {}};
  }

  void SetGate(bool value) {
    std::lock_guard lock(gate_mu);
    open = value;
    gate_cv.notify_all();
  }

  void AwaitFinished(std::int64_t n) {
    while (finished.load() < n) std::this_thread::sleep_for(50us);
  }

  static constexpr int kJobs = 4 + 256;
  log::CaptureLog quiet{log::Level::kError};
  db::testing::ScratchStore store;
  progress::Store progress;
  std::vector<std::int64_t> jobs;
  std::atomic<std::int64_t> finished{0};
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = true;
  std::unique_ptr<JobRunner> runner;
};

// The store writer's mean group size, its mean COMMIT and caller round
// trip, the share of the measured time it was busy running groups, and how
// often it had to copy the log back itself (each one a stall of every
// caller).
struct WriterCounters {
  explicit WriterCounters(db::testing::ScratchStore& s) : store(s) {}
  void Start() { before = store.pool().writer()->stats(); }
  void Stop(double seconds) {
    busy_ns += store.pool().writer()->stats().busy_ns - before.busy_ns;
    measured_s += seconds;
  }
  void Report(benchmark::State& state) const {
    auto st = store.pool().writer()->stats();
    if (st.groups == 0 || st.callers == 0) return;
    state.counters["group_size"] = static_cast<double>(st.callers) / static_cast<double>(st.groups);
    state.counters["commit_us"] = static_cast<double>(st.commit_ns) / 1e3 / static_cast<double>(st.groups);
    state.counters["round_trip_us"] = static_cast<double>(st.round_trip_ns) / 1e3 / static_cast<double>(st.callers);
    state.counters["writer_busy"] = static_cast<double>(busy_ns) / 1e9 / measured_s;
    state.counters["writer_checkpoints"] = static_cast<double>(st.writer_checkpoints);
  }
  db::testing::ScratchStore& store;
  db::Writer::Stats before;
  std::uint64_t busy_ns = 0;
  double measured_s = 0;
};

void BM_PacedAdmission(benchmark::State& state) {
  Bench b(1, 4);
  WriterCounters writer(b.store);
  std::vector<double> latencies_us;
  std::int64_t runs = 0;
  double seconds_total = 0;
  for (auto _ : state) {
    std::vector<std::string> ids;
    writer.Start();
    auto start = steady_clock::now();
    for (std::int64_t job : b.jobs) {
      auto id = b.runner->EnqueueJobRun(job, 0);
      if (id) ids.push_back(*id);
    }
    b.AwaitFinished(runs + static_cast<std::int64_t>(ids.size()));
    double elapsed = duration<double>(steady_clock::now() - start).count();
    writer.Stop(elapsed);
    state.SetIterationTime(elapsed);
    seconds_total += elapsed;
    runs += static_cast<std::int64_t>(ids.size());
    for (const auto& id : ids) {
      auto p = b.progress.GetRunProgress(id);
      if (p.events.size() < 2) continue;
      latencies_us.push_back(duration<double, std::micro>(p.events[1].Ts - p.events[0].Ts).count());
    }
    std::this_thread::sleep_for(5ms);  // let the last bodies release their jobs
  }
  state.counters["runs_per_s"] = static_cast<double>(runs) / seconds_total;
  state.counters["queued_to_started_p50_us"] = testutil::Percentile(latencies_us, 0.50);
  state.counters["queued_to_started_p99_us"] = testutil::Percentile(latencies_us, 0.99);
  writer.Report(state);
}
BENCHMARK(BM_PacedAdmission)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_WorkerPath(benchmark::State& state) {
  Bench b(100000, static_cast<int>(state.range(0)));
  WriterCounters writer(b.store);
  std::int64_t runs = 0;
  double seconds_total = 0;
  for (auto _ : state) {
    b.SetGate(false);
    std::int64_t queued = 0;
    for (std::int64_t job : b.jobs) queued += b.runner->EnqueueJobRun(job, 0) ? 1 : 0;
    writer.Start();
    auto start = steady_clock::now();
    b.SetGate(true);
    b.AwaitFinished(runs + queued);
    double elapsed = duration<double>(steady_clock::now() - start).count();
    writer.Stop(elapsed);
    state.SetIterationTime(elapsed);
    seconds_total += elapsed;
    runs += queued;
    std::this_thread::sleep_for(5ms);  // let the last bodies release their jobs
  }
  state.counters["runs_per_s"] = static_cast<double>(runs) / seconds_total;
  writer.Report(state);
}
BENCHMARK(BM_WorkerPath)->Arg(4)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
}  // namespace orvalis::jobrun

BENCHMARK_MAIN();
