/*
 * Holds the process-wide job runner and forwards the free functions to it. Hooks and settings wait
 * in file-level variables until SetupJobRunner builds the runner from them, once. The other calls
 * then reach it through an atomic pointer, which stays null until the runner has started.
 */
#include "internal/jobrun/jobrun.h"

#include <atomic>
#include <mutex>

#include "internal/execution/executor.h"
#include "internal/jobrun/output.h"
#include "internal/jobrun/recorder.h"
#include "internal/jobrun/runner.h"

namespace orvalis::jobrun {

namespace {

std::atomic<std::int32_t> workerCount{4};
std::atomic<std::int32_t> enqueueBurst{1};

std::mutex hooks_mu;
Hooks pending_hooks;

std::once_flag setup_once;
std::atomic<JobRunner*> runner{nullptr};

}  // namespace

void SetJobRunnerHooks(Hooks hooks) {
  std::lock_guard lock(hooks_mu);
  pending_hooks = std::move(hooks);
}

void SetupJobRunner(const base::Context& ctx) {
  std::call_once(setup_once, [&] {
    JobRunner::Options options;
    {
      std::lock_guard lock(hooks_mu);
      options.execute = pending_hooks.execute;
      options.activity = pending_hooks.activity;
      options.notify = pending_hooks.notify;
    }
    // Never destroyed: workers may still report while the process exits.
    auto* r = new JobRunner(std::move(options));
    r->Start(ctx, workerCount.load(), enqueueBurst.load());
    // Published only after Start. The release store pairs with the acquire loads below, so a
    // thread that sees the pointer also sees a started runner.
    runner.store(r, std::memory_order_release);
  });
}

base::Result<std::string> EnqueueJobRun(std::int64_t jobID, std::int64_t triggeredBy) {
  JobRunner* r = runner.load(std::memory_order_acquire);
  if (r == nullptr) return base::Fail("job runner not started");
  return r->EnqueueJobRun(jobID, triggeredBy);
}

bool CancelRun(const std::string& runID) {
  JobRunner* r = runner.load(std::memory_order_acquire);
  return r != nullptr && r->CancelRun(runID);
}

void SetJobQueueEnqueueBurst(int n) {
  n = std::max(1, n);
  // Stored even without a runner, so SetupJobRunner picks it up later; a running one gets it
  // directly. An n of 0 or -5 has become 1 by now.
  enqueueBurst = n;
  if (JobRunner* r = runner.load(std::memory_order_acquire)) r->SetEnqueueBurst(n);
}

int GetJobQueueEnqueueBurst() { return enqueueBurst.load(); }

void SetJobQueueWorkerCount(int n) { workerCount = n; }

int GetWorkerCount() { return workerCount.load(); }

base::Result<std::int64_t> FinishOrphanedRuns() { return FinishOrphanedRuns(db::Q, base::SystemClock()); }

base::Json AggregateRunOutput(const std::string& runUID) { return AggregateRunOutput(db::Q, runUID); }

}  // namespace orvalis::jobrun
