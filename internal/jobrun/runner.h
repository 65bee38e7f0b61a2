#pragma once
// The job runner: turns "run this job now for this user" into a run. It
// refuses a second live run of a job, paces admissions with a token bucket,
// gives the run its identifier, records it as queued and hands it to a fixed
// pool of worker threads over a bounded queue. A worker executes the run,
// records the outcome, updates the failure streak, writes the activity row
// "Job finished" and raises the finished-run notification.
//
// The server has one runner (jobrun.h); tests make their own. Every public
// member may be called from any thread once the runner is constructed.
// Lock order: the three leaf locks (activeJobRunsMu, activeRunsMu,
// limiterMu) are held for one map or pointer operation each and never
// while the store, the executor or the admission wait is entered.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/gen.h"
#include "internal/jobrun/bounded_queue.h"
#include "internal/jobrun/history.h"
#include "internal/jobrun/hooks.h"
#include "internal/jobrun/recorder.h"
#include "internal/jobrun/token_bucket.h"
#include "internal/progress/progress.h"
#include "runuid/runuid.h"

namespace orvalis::jobrun {

struct queuedJob {
  std::int64_t JobID = 0;
  std::string RunID;
  std::int64_t TriggeredBy = 0;  // 0 for the scheduler
  base::Time QueuedAt{};
};

class JobRunner {
 public:
  static constexpr std::size_t queueSize = 256;
  static constexpr double kAdmissionsPerSecond = 1000;

  struct Options {
    db::Query* q = &db::Q;
    progress::Store* progress = nullptr;  // progress::Default() when null
    ExecuteFunc execute;                  // required
    ActivityFunc activity;                // no activity rows when empty
    NotifyFunc notify;                    // no notifications when empty
    // The consecutive-failures threshold; notify::GetJobConsecutiveFailuresError when empty.
    std::function<std::int64_t()> failure_threshold;
    base::Clock* clock = nullptr;  // SystemClock() when null
    // How the admission wait sleeps; a real sleep when empty.
    std::function<void(base::Duration)> sleep;
  };

  explicit JobRunner(Options options);
  // Stops the workers (a run in progress sees its context end) and joins them.
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Creates the queue, the limiter (burst below 1 counts as 1) and the
  // identifier generator, installs the recorder on the progress store and
  // starts `workers` threads that end with `ctx`. Only the first call acts.
  void Start(const base::Context& ctx, int workers, int burst);
  bool Started() const { return started_.load(std::memory_order_acquire); }

  base::Result<std::string> EnqueueJobRun(std::int64_t jobID, std::int64_t triggeredBy);
  // True when the run's execution was in progress and has been asked to stop.
  bool CancelRun(const std::string& runID);
  // Below 1 becomes 1; a started runner gets a fresh, full bucket at once.
  void SetEnqueueBurst(int n);
  int EnqueueBurst() const { return burst_.load(); }
  int WorkerCount() const { return static_cast<int>(workers_.size()); }

  RunRecorder& recorder() { return recorder_; }
  const FailureStreaks& streaks() const { return streaks_; }

 private:
  struct ActiveRun {
    base::CancelFunc cancel;
    std::shared_ptr<std::atomic<bool>> cancel_requested;
  };

  bool reserveJobRun(std::int64_t jobID);
  void releaseJobRun(std::int64_t jobID);
  void waitForAdmission();
  std::int64_t generateRunID();
  std::string FormatRunID(std::int64_t id) const;
  void seedRunIDs();
  void jobWorker(base::Context ctx);
  void runBody(const queuedJob& run, const base::Context& ctx);
  void executeRun(const queuedJob& run, const base::Context& ctx, bool& finished);
  void announceFinish(const queuedJob& run, const std::string& status, const std::string& message);
  void closeOutFailedRun(const queuedJob& run, bool finished);

  Options opt_;
  db::Query& q_;
  progress::Store& progress_;
  base::Clock& clock_;
  RunRecorder recorder_;
  FailureStreaks streaks_;

  std::once_flag start_once_;
  std::atomic<bool> started_{false};
  std::atomic<int> burst_{1};
  std::unique_ptr<BoundedQueue<queuedJob>> jobCh;
  base::CancelFunc stop_workers_;
  std::vector<std::thread> workers_;

  std::mutex limiterMu;
  std::shared_ptr<TokenBucket> enqueueLimiter;

  std::unique_ptr<runuid::Generator> generator_;
  std::mutex id_mu_;
  std::int64_t id_floor_ = 0;  // ticks handed out (or stored) so far

  std::mutex activeRunsMu;
  std::map<std::string, ActiveRun> activeRuns;

  std::mutex activeJobRunsMu;
  std::map<std::int64_t, int> activeJobRuns;
};

}  // namespace orvalis::jobrun
