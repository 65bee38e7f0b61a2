#pragma once
// The server's one job runner and the values its settings bind to.
//
// Start-up, on the main thread and in this order: SetJobRunnerHooks, the
// settings (SetJobQueueWorkerCount, SetJobQueueEnqueueBurst),
// FinishOrphanedRuns, then SetupJobRunner. Afterwards EnqueueJobRun,
// CancelRun and the getters may be called from any thread (the scheduler
// loop, HTTP request threads, control-socket threads);
// SetJobQueueEnqueueBurst too.

#include <cstdint>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/jobrun/hooks.h"

namespace orvalis::jobrun {

struct Hooks {
  ExecuteFunc execute;    // execution::ExecuteJob when empty
  ActivityFunc activity;  // the activity log (RecordUserActivity)
  NotifyFunc notify;      // TryCreateNotification
};

// Takes effect at SetupJobRunner; later calls are ignored.
void SetJobRunnerHooks(Hooks hooks);

// Starts the runner on db::Q and progress::Default() (installing the run
// recorder there) with the current worker count and burst; only the first
// call has an effect. `ctx` is what the workers watch.
void SetupJobRunner(const base::Context& ctx);

// Fails with "job runner not started", "job not found: ...", "cannot enqueue
// job: job is already queued or running" or "job queue is full".
base::Result<std::string> EnqueueJobRun(std::int64_t jobID, std::int64_t triggeredBy);
bool CancelRun(const std::string& runID);

// jobqueue_enqueue_burst: below 1 becomes 1; applies at once.
void SetJobQueueEnqueueBurst(int n);
int GetJobQueueEnqueueBurst();
// jobqueue_worker_count: read once, by SetupJobRunner.
void SetJobQueueWorkerCount(int n);
int GetWorkerCount();

// Closes the runs a stopped process left queued or running (db::Q).
base::Result<std::int64_t> FinishOrphanedRuns();

// The run output document of a run (db::Q).
base::Json AggregateRunOutput(const std::string& runUID);

}  // namespace orvalis::jobrun
