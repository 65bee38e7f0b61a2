// The retention purge of 200,000 old runs (three steps each, every step with
// its exchange and an event) while another thread records runs through the
// store's writer, as the job runner does.
//   BM_PurgeWhileRecording: total purge time, the longest batch (each one
//     transaction on the writer, holding every other write), the recorder's
//     slowest write, and the recorder's writes that failed or went missing.
// Goals: no batch over 200 ms, no recorded write lost.
// Run by hand: build/cmd/app/systemdata/log_retention_bench

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cmd/app/systemdata/log_retention.h"
#include "internal/base/time_text.h"
#include "internal/db/db_testing.h"
#include "internal/log/log_capture.h"

namespace orvalis::app::systemdata {
namespace {

using namespace std::chrono;

// Fill turns this into 600,000 steps, 600,000 exchanges and 600,000 events.
constexpr int kOldRuns = 200000;
const base::Time kNow = sys_days(year{2026} / 3 / 15) + hours(10);

// The old runs, written through the store's writer in one commit.
void Fill(db::testing::ScratchStore& store) {
  // That is 15 November 2025, 90 days beyond the 30-day cut-off used below.
  std::string old = base::FormatStoredTime(kNow - days(120));
  (void)store.pool().Write([&](db::Conn& tx) -> db::Status {
    for (int i = 1; i <= kOldRuns; ++i) {
      (void)tx.Exec("INSERT INTO job_runs (id, run_uid, job_id, queued_at, status) VALUES (?, ?, 1, ?, 'success')",
                    {i, "old" + std::to_string(i), old});
      for (int s = 0; s < 3; ++s) {
        // Gives each step a unique id without a lookup: run 1 gets 3, 4 and 5, run 2 gets 6, 7 and
        // 8.
        std::int64_t step = std::int64_t{i} * 3 + s;
        (void)tx.Exec("INSERT INTO job_run_steps (id, run_id, step_order, step_name, status, sql_text)"
                      " VALUES (?, ?, ?, 'step', 'success', 'SELECT 1')",
                      {step, i, s});
        // Each run has two shell steps and one web-task step, so the purge has work in both
        // exchange tables.
        if (s == 2) {
          (void)tx.Exec("INSERT INTO job_run_webtask_io (step_id, response_status, response_body) VALUES (?, 200, ?)",
                        {step, std::string(200, 'b')});
        } else {
          (void)tx.Exec("INSERT INTO job_run_shell_io (step_id, stdout_text, stdout_truncated, stderr_truncated)"
                        " VALUES (?, ?, 0, 0)",
                        {step, std::string(200, 'o')});
        }
        (void)tx.Exec("INSERT INTO job_run_events (run_id, step_id, created_at, kind, message) VALUES (?, ?, ?, 'step', 'done')",
                      {i, step, old});
      }
    }
    return base::Ok();
  });
}

void BM_PurgeWhileRecording(benchmark::State& state) {
  log::CaptureLog quiet(log::Level::kError);
  for (auto _ : state) {
    // The timer stands still while the store is built and filled, so the reported time is that of
    // the purge.
    state.PauseTiming();
    // Built inside the loop because a purge uses up its data. It must also outlive the recorder
    // thread, which is joined before this scope ends.
    db::testing::ScratchStore store;
    (void)store.pool().Exec("PRAGMA journal_mode=WAL;");
    (void)store.pool().ExecOnEveryConnection("PRAGMA synchronous=NORMAL;");
    store.Reopen();
    Fill(store);
    // The flag and the counters are shared between the recorder and the purging thread, hence
    // atomic.
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> written{0};
    std::atomic<std::int64_t> failed{0};
    std::atomic<std::int64_t> slowest_us{0};
    std::thread recorder([&] {
      std::string now = base::FormatStoredTime(kNow);
      for (int i = 0; !stop; ++i) {
        auto started = steady_clock::now();
        // Goes through TransactionHandle, as the run purge does, so the two compete for the same
        // writer.
        auto r = store.q().TransactionHandle([&](const db::Handle& h) -> base::Status {
          auto run = h.Exec("INSERT INTO job_runs (run_uid, job_id, queued_at, status) VALUES (?, 1, ?, 'running')",
                            {"new" + std::to_string(i), now}, std::source_location::current());
          if (!run) return base::Fail(run.error());
          // The event refers to the run inserted just before, so both belong in one transaction.
          auto ev = h.Exec("INSERT INTO job_run_events (run_id, created_at, kind) VALUES (?, ?, 'queued')",
                           {run->last_insert_id, now}, std::source_location::current());
          if (!ev) return base::Fail(ev.error());
          return base::Ok();
        });
        // Includes the time spent waiting for the writer, which is how a long purge batch shows up
        // in the recorder's slowest write.
        auto took = duration_cast<microseconds>(steady_clock::now() - started).count();
        // The check and the store are two separate steps, which is enough because only this thread
        // writes the value.
        if (took > slowest_us) slowest_us = took;
        (r ? written : failed).fetch_add(1);
        std::this_thread::sleep_for(milliseconds(1));
      }
    });
    state.ResumeTiming();

    auto started = steady_clock::now();
    // The recorder queues its runs at kNow, after the cut-off, so the purge must leave them alone
    // while it removes the old ones.
    PurgeOutcome out = purgeOnce(store.q(), kNow, 30);
    auto total = steady_clock::now() - started;

    state.PauseTiming();
    stop = true;
    // The recorder finishes the write it is in before it sees the flag. Joining first makes the
    // counters final and lets the row count below include that write.
    recorder.join();
    // The recorder's uids start with `new` and the filled ones with `old`, so the pattern counts
    // recorded runs only. With 950 writes reported as done and 948 rows found, 2 are missing; if
    // this query fails, all of them count as missing.
    auto kept = store.pool().Query("SELECT count(*) FROM job_runs WHERE run_uid LIKE 'new%'");
    std::int64_t missing = written.load() - (kept ? kept->rows[0][0].AsInt().value_or(0) : 0);
    state.counters["purged_runs"] = static_cast<double>(out.runs);
    // Dividing microseconds keeps the fraction: 12,345 us reads 12.345 ms, where a cast to
    // milliseconds would give 12.
    state.counters["total_ms"] = duration_cast<microseconds>(total).count() / 1000.0;
    state.counters["longest_batch_ms"] = duration_cast<microseconds>(out.longest_batch).count() / 1000.0;
    state.counters["recorder_writes"] = static_cast<double>(written.load());
    state.counters["recorder_failed"] = static_cast<double>(failed.load());
    state.counters["recorder_missing"] = static_cast<double>(missing);
    state.counters["recorder_slowest_ms"] = slowest_us.load() / 1000.0;
    // Figures from a partial purge would look better than they are, so such a run is reported as
    // an error.
    if (out.runs != kOldRuns || out.runs_failed) state.SkipWithError("the purge did not delete every old run");
    state.ResumeTiming();
  }
}
// One iteration, since each fills a whole store. Real time is used because CPU time would leave
// out the waits for the disk and the writer.
BENCHMARK(BM_PurgeWhileRecording)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvalis::app::systemdata

BENCHMARK_MAIN();
