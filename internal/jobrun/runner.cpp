/*
 * Queues job runs and executes them on a fixed set of worker threads. An enqueue reserves the job,
 * waits for the rate limiter, stores the queued row and only then pushes the run onto a bounded
 * queue; a worker pops it, executes it, records the outcome and sends notifications. Two maps
 * under separate mutexes carry the shared state: one allows a job a single queued or running run,
 * the other holds the cancel handles of executing runs. Start must have completed before anything
 * can be enqueued, and the destructor stops and joins the workers.
 */
#include "internal/jobrun/runner.h"


#include <ctime>

#include <fmt/core.h>

#include "internal/jobrun/output.h"
#include "internal/log/log.h"
#include "internal/notify/alerts.h"

namespace orvalis::jobrun {

namespace {

using namespace std::chrono;

const log::Logger& Log() {
  static const log::Logger logger = log::Logger().With({{"component", "jobqueue"}});
  return logger;
}

// The identifiers' domain: eight base-36 characters hold 41 bits.
constexpr unsigned kRunIDBits = 41;
// Eight digits give 36^8, about 2.82e12 values, which covers 2^41, about 2.20e12, but not 2^42.
constexpr int kRunIDWidth = 8;
// A run identifier already stored is given up for a fresh one this often
// before the enqueue fails.
constexpr int kRunIDAttempts = 5;

// "2025-03-07 14:05:09" in the server's local zone.
std::string LocalTimeText(base::Time t) {
  std::time_t secs = static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
  std::tm tm{};
  // The reentrant form fills the caller's own struct, so workers formatting times at once do not
  // overwrite each other.
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Puts each remainder in front of the text, so the lowest digit ends up last: 35 gives "z" and 36
// gives "10". The loop body runs at least once, which makes 0 the text "0" and not an empty one.
std::string Base36(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v != 0);
  return text;
}

// The value of an identifier "xxxx-xxxx", or nullopt for any other text.
std::optional<std::uint64_t> ParseRunID(const std::string& uid) {
  if (uid.size() != 9 || uid[4] != '-') return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < uid.size(); ++i) {
    if (i == 4) continue;
    char c = uid[i];
    // Digits map to 0-9 and lower-case letters to 10-35; anything else, upper case included,
    // rejects the whole text. "0000-0010" reads as 36.
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'z' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 36 + static_cast<std::uint64_t>(d);
  }
  return v;
}

std::int64_t UnixMillis(base::Time t) { return duration_cast<milliseconds>(t.time_since_epoch()).count(); }

}  // namespace

// Options::q must be set, as it is dereferenced here; the progress store, clock, failure
// threshold, sleep and execute function fall back to defaults when left empty.
JobRunner::JobRunner(Options options)
    : opt_(std::move(options)),
      q_(*opt_.q),
      progress_(opt_.progress != nullptr ? *opt_.progress : progress::Default()),
      clock_(opt_.clock != nullptr ? *opt_.clock : base::SystemClock()),
      recorder_(q_, clock_),
      streaks_(q_, opt_.notify,
               opt_.failure_threshold ? opt_.failure_threshold
                                      : std::function<std::int64_t()>(notify::GetJobConsecutiveFailuresError)) {
  if (!opt_.sleep) opt_.sleep = [](base::Duration d) { std::this_thread::sleep_for(d); };
  if (!opt_.execute) opt_.execute = execution::ExecuteJob;
}

// The workers are joined before the recorder is detached, so the last reports of runs still ending
// reach the store. Without a completed Start there is nothing to stop.
JobRunner::~JobRunner() {
  if (!Started()) return;
  stop_workers_();
  for (auto& w : workers_) w.join();
  progress_.SetRecorder(nullptr);
}

// Takes effect once; later calls return without changing workers or burst. Values below 1 are
// raised to 1.
void JobRunner::Start(const base::Context& ctx, int workers, int burst) {
  std::call_once(start_once_, [&] {
    jobCh = std::make_unique<BoundedQueue<queuedJob>>(queueSize);
    int effective = std::max(1, burst);
    burst_ = effective;
    {
      std::lock_guard lock(limiterMu);
      enqueueLimiter = std::make_shared<TokenBucket>(kAdmissionsPerSecond, effective, clock_.Now());
    }
    auto generator = runuid::Generator::New(
        {runuid::WithEpoch(sys_days(year{2025} / 1 / 1)), runuid::WithPace(milliseconds(1)),
         runuid::WithWidth(kRunIDWidth)});
    if (generator) {
      generator_ = std::move(*generator);
    } else {
      // Not fatal: identifiers are then made from the wall clock, as generateRunID and FormatRunID
      // do without a generator.
      Log().Error("init run id generator", {{"error", generator.error()}});
    }
    // Runs before enqueues are admitted, so the first identifier drawn already respects the stored
    // ones.
    seedRunIDs();
    // Attached before the workers exist, so no run can report to a progress store without a
    // recorder.
    progress_.SetRecorder(&recorder_);
    auto [worker_ctx, stop] = base::WithCancel(ctx);
    stop_workers_ = stop;
    int count = std::max(1, workers);
    for (int i = 0; i < count; ++i) workers_.emplace_back([this, c = worker_ctx] { jobWorker(c); });
    // Set last, because EnqueueJobRun uses the queue and the limiter without checking them once
    // the runner counts as started.
    started_.store(true, std::memory_order_release);
    Log().Info("job runner started", {{"burst", effective}, {"workers", count}});
  });
}

// Continues after the newest stored identifier, so a clock set back across
// a restart does not hand out an identifier that an old run already has.
void JobRunner::seedRunIDs() {
  auto newest = q_.JobRun.Select({q_.JobRun.ID, q_.JobRun.RunUID}).Order(q_.JobRun.ID.Desc()).First();
  if (!newest) {
    // An empty table is the normal first start and is not logged.
    if (!db::IsRecordNotFound(newest.error())) Log().Error("read newest run id", {{"error", newest.error()}});
    return;
  }
  auto value = ParseRunID(newest->RunUID.value_or(""));
  auto feistel = runuid::NewFeistel(kRunIDBits, 4);
  // A missing identifier or one in another format leaves the floor as it was.
  if (!value || !feistel) return;
  std::lock_guard lock(id_mu_);
  // Stored identifiers carry the scrambled tick; it is unscrambled here because generateRunID
  // compares the floor with plain ticks.
  id_floor_ = static_cast<std::int64_t>((*feistel)->Deobfuscate(*value));
}

// Hands out strictly rising ticks while a generator exists. With a floor of 500, a tick of 480
// becomes 501 and a following 481 becomes 502. The fallback returns Unix milliseconds and does not
// use the floor.
std::int64_t JobRunner::generateRunID() {
  if (!generator_) return UnixMillis(base::SystemClock().Now());
  std::int64_t tick = generator_->Generate();
  std::lock_guard lock(id_mu_);
  if (tick <= id_floor_) tick = id_floor_ + 1;
  id_floor_ = tick;
  return tick;
}

// The fallback pads with zeros on the left to eight characters, so 36 becomes "00000010". It has
// no dash, so ParseRunID does not accept it and seeding skips it.
std::string JobRunner::FormatRunID(std::int64_t id) const {
  if (generator_) return generator_->Format(id);
  std::string text = Base36(static_cast<std::uint64_t>(id));
  if (text.size() < static_cast<std::size_t>(kRunIDWidth)) text.insert(0, kRunIDWidth - text.size(), '0');
  return text;
}

// The lookup creates a zero count for a job not seen before, so test and reservation are one step
// under the lock and two concurrent enqueues cannot both succeed.
bool JobRunner::reserveJobRun(std::int64_t jobID) {
  std::lock_guard lock(activeJobRunsMu);
  int& count = activeJobRuns[jobID];
  if (count > 0) return false;
  count = 1;
  return true;
}

// The entry is erased at the last release, so the map holds only jobs with a reservation.
// Releasing a job without one does nothing.
void JobRunner::releaseJobRun(std::int64_t jobID) {
  std::lock_guard lock(activeJobRunsMu);
  auto it = activeJobRuns.find(jobID);
  if (it == activeJobRuns.end()) return;
  if (it->second > 1) {
    --it->second;
  } else {
    activeJobRuns.erase(it);
  }
}

// Takes its own reference to the limiter under the lock and sleeps after letting it go, so a long
// wait blocks neither other enqueues nor SetEnqueueBurst.
void JobRunner::waitForAdmission() {
  std::shared_ptr<TokenBucket> limiter;
  {
    std::lock_guard lock(limiterMu);
    limiter = enqueueLimiter;
  }
  base::Duration wait = limiter->Reserve(clock_.Now());
  if (wait > base::Duration::zero()) opt_.sleep(wait);
}

// Replaces the whole bucket; an enqueue already waiting finishes the wait it got from the old one.
// Before Start there is no bucket to replace.
void JobRunner::SetEnqueueBurst(int n) {
  n = std::max(1, n);
  burst_ = n;
  std::lock_guard lock(limiterMu);
  if (enqueueLimiter) enqueueLimiter = std::make_shared<TokenBucket>(kAdmissionsPerSecond, n, clock_.Now());
}

base::Result<std::string> JobRunner::EnqueueJobRun(std::int64_t jobID, std::int64_t triggeredBy) {
  if (!Started()) return base::Fail("job runner not started");
  // The queued row's snapshot columns come from this load, so the row's
  // write on the store's writer is one insert.
  auto job = q_.Job.Where(q_.Job.ID.Eq(jobID)).First();
  if (!job) return base::Fail(base::Wrap(job.error(), "job not found"));
  // Reserved before the wait for admission, so a second enqueue of the same job fails at once.
  // From here on, each failing return has to release the job again.
  if (!reserveJobRun(jobID)) return base::Fail("cannot enqueue job: job is already queued or running");
  waitForAdmission();

  // No run without its row: a row that cannot be written fails the enqueue.
  std::string source = triggeredBy != 0 ? "manual" : "";
  std::string runID;
  for (int attempt = 1;; ++attempt) {
    runID = FormatRunID(generateRunID());
    auto persisted = recorder_.PersistRunQueued(jobID, runID, triggeredBy, source, &*job);
    if (persisted) break;
    bool taken = persisted.error().Is(kRunUIDTaken);
    // Only a taken identifier is worth another draw. With five attempts, the first four collisions
    // draw again and the fifth fails the enqueue, as any other write error does at once.
    if (taken && attempt < kRunIDAttempts) {
      Log().Warn("run id already stored, drawing another", {{"run_id", runID}, {"job_id", jobID}});
      continue;
    }
    releaseJobRun(jobID);
    Log().Error("persist run queued", {{"error", persisted.error()}, {"run_uid", runID}, {"job_id", jobID}});
    return base::Fail(base::Wrap(persisted.error(), "persist run queued"));
  }
  // Reported before the push, because a worker may pop the run and report its start as soon as it
  // is in the queue.
  progress_.OnRunQueued(jobID, runID, triggeredBy);

  // On success the reservation passes to the run and is released by runBody.
  if (jobCh->TryPush(queuedJob{jobID, runID, triggeredBy, clock_.Now()})) return runID;
  releaseJobRun(jobID);
  // The queued row already exists at this point, so the run is closed as an error and does not
  // stay queued.
  streaks_.RecordJobRunFinished(jobID, runID, "error", "job queue is full");
  progress_.OnRunFinished(jobID, runID, "error", "job queue is full");
  return base::Fail("job queue is full");
}

// Finds only runs that are executing; a run still in the queue answers false. The handle is copied
// so that cancel() runs outside the lock, and the flag is set first so that executeRun sees it
// when the body returns because of the cancel.
bool JobRunner::CancelRun(const std::string& runID) {
  ActiveRun run;
  {
    std::lock_guard lock(activeRunsMu);
    auto it = activeRuns.find(runID);
    if (it == activeRuns.end()) return false;
    run = it->second;
  }
  run.cancel_requested->store(true);
  run.cancel();
  return true;
}

void JobRunner::jobWorker(base::Context ctx) {
  for (;;) {
    std::optional<queuedJob> run;
    try {
      run = jobCh->Pop(ctx.Token());
    } catch (...) {
      // A failing pop costs one log line, not the worker.
      log::LogUnexpected(Log(), "job queue");
      continue;
    }
    // An empty result is the signal to stop.
    if (!run) {
      Log().Info("job runner stopping");
      return;
    }
    runBody(*run, ctx);
  }
}

// The flag is passed by reference because an exception can also come after the outcome was
// recorded, for instance while announcing it; such a run must not be overwritten with "internal
// error".
void JobRunner::runBody(const queuedJob& run, const base::Context& ctx) {
  bool finished = false;
  try {
    executeRun(run, ctx, finished);
  } catch (...) {
    Log().Error("recovered from panic in jobWorker", {{"job_id", run.JobID},
                                                       {"run_id", run.RunID},
                                                       {"error", log::CurrentExceptionText()},
                                                       {"stack", log::StackText()}});
    closeOutFailedRun(run, finished);
  }
  // Released on both paths and only after the close-out, so the job cannot be enqueued again while
  // this run is still being recorded.
  releaseJobRun(run.JobID);
}

// A run whose body failed unexpectedly is still closed: no cancel entry
// stays behind and its row and progress do not stay "running".
void JobRunner::closeOutFailedRun(const queuedJob& run, bool finished) {
  {
    std::lock_guard lock(activeRunsMu);
    // Does nothing when executeRun had already removed the entry.
    activeRuns.erase(run.RunID);
  }
  if (finished) return;
  // The caller is already in its catch handler, so an exception escaping here would leave the
  // worker thread and end the process.
  try {
    streaks_.RecordJobRunFinished(run.JobID, run.RunID, "error", "internal error");
    progress_.OnRunFinished(run.JobID, run.RunID, "error", "internal error");
  } catch (...) {
    log::LogUnexpected(Log(), "close out failed run");
  }
}

void JobRunner::executeRun(const queuedJob& run, const base::Context& ctx, bool& finished) {
  progress_.OnRunStarted(run.JobID, run.RunID);
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  // Shared with the copy CancelRun takes, so the flag outlives the map entry on either side.
  auto cancel_requested = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(activeRunsMu);
    activeRuns[run.RunID] = ActiveRun{cancel, cancel_requested};
  }
  execution::RunOutcome outcome = opt_.execute(run_ctx, run.JobID, run.RunID);
  {
    std::lock_guard lock(activeRunsMu);
    // Removed as soon as the body returns; from then on CancelRun answers false for this run.
    activeRuns.erase(run.RunID);
  }
  if (outcome.error) {
    Log().Error("job execute", {{"job_id", run.JobID}, {"run_id", run.RunID}, {"error", *outcome.error}});
  }
  // A step interrupted by the user's cancel fails as its runner reports; the
  // run still ends the way the user asked for.
  if (cancel_requested->load() && outcome.status != "success") {
    // Replaces an error or warning alike; a run that succeeded despite the cancel keeps its
    // success.
    outcome.status = "canceled";
    outcome.message = "canceled";
  }
  streaks_.RecordJobRunFinished(run.JobID, run.RunID, outcome.status, outcome.message);
  progress_.OnRunFinished(run.JobID, run.RunID, outcome.status, outcome.message);
  finished = true;
  announceFinish(run, outcome.status, outcome.message);
}

// Loads the job again for its name and notification settings. If it cannot be loaded, the name is
// "Unknown" and both settings are off, so only an error is still notified.
void JobRunner::announceFinish(const queuedJob& run, const std::string& status, const std::string& message) {
  std::string name = "Unknown";
  bool notify_on_success = false;
  bool include_output = false;
  if (auto job = q_.Job.Where(q_.Job.ID.Eq(run.JobID)).First()) {
    name = job->Name;
    notify_on_success = job->NotifyOnSuccess.value_or(false);
    include_output = job->NotifyIncludeOutput.value_or(false);
  }
  if (opt_.activity) {
    opt_.activity(run.TriggeredBy, "Job finished",
                  fmt::format("Job: {}, RunID: {}, Status: {}, Message: {}", name, run.RunID, status, message));
  }
  // Errors are always due and successes only when the job asks for them; other statuses, such as
  // "canceled", send nothing.
  bool due = status == "error" || (status == "success" && notify_on_success);
  if (!due || !opt_.notify) return;
  Notification n{"job", status, fmt::format("Job '{}' finished: {}", name, message),
                 {{"job_id", run.JobID},
                  {"job_name", name},
                  {"run_id", run.RunID},
                  {"status", status},
                  {"message", message},
                  {"finished_at", LocalTimeText(clock_.Now())}}};
  // Collected after the early return, so the output is read only for a notification that is really
  // sent.
  if (include_output) n.data["output"] = AggregateRunOutput(q_, run.RunID);
  opt_.notify(n);
}

}  // namespace orvalis::jobrun
