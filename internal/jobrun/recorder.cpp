/*
 * Turns the progress callbacks of a job run into rows of the run, step and event tables, and keeps
 * what the store refuses until it can be written. Each RLOn callback packs its writes into a
 * report, which record() posts to the store's writer; writePosted() runs it there and settle()
 * accounts for it once the outcome is known. Refused reports go to held, which a single retry
 * thread empties. heldMu guards that bookkeeping, while runIdxMu guards the separate caches of run
 * and step ids, which are dropped when a run finishes. FinishOrphanedRuns() works apart from the
 * recorder and closes rows still marked open.
 */
#include "internal/jobrun/recorder.h"

#include <fmt/core.h>

#include "internal/log/log.h"

namespace orvalis::jobrun {

namespace {

const log::Logger& Log() {
  // Built on first use, so it does not depend on the order in which statics of other files are
  // initialised.
  static const log::Logger logger = log::Logger().With({{"component", "progress"}});
  return logger;
}

// evictRun() erases by key range and relies on this format: the uid, then '|' directly after it.
// Step 2 of run "ab" has the key "ab|2".
std::string StepKey(const std::string& runUID, int stepIndex) { return runUID + "|" + std::to_string(stepIndex); }

// Counts: whole numbers as they are, fractions cut toward zero, anything
// else 0.
std::int64_t CountValue(const base::Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  // 2.9 becomes 2 and -2.9 becomes -2.
  if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
  return 0;
}

// The step columns a finished step's fields fill, in column order.
std::vector<db::Assign> StepFieldColumns(const db::jobRunStep& t, const std::string& status,
                                         const std::string& message, const std::optional<base::Json>& fields) {
  // A key that is absent adds no assignment, so its column keeps what it had. A key with a value
  // of the wrong type is skipped as well, except for the two row counts, where CountValue() turns
  // it into 0.
  std::vector<db::Assign> sets;
  bool has_error_message = false;
  if (fields && fields->is_object()) {
    const base::Json& f = *fields;
    auto text = [&](const char* key, const db::Field& column, bool keep_empty) {
      auto it = f.find(key);
      if (it == f.end() || !it->is_string()) return;
      const auto& s = it->get_ref<const std::string&>();
      // Empty messages and error codes are left out, while the executed texts and paths passed
      // with keep_empty are stored even when empty.
      if (s.empty() && !keep_empty) return;
      sets.push_back(column.Value(s));
      // Compares addresses, which works because the call below passes the very member of t; a copy
      // of the field would not match.
      if (&column == &t.ErrorMessage) has_error_message = true;
    };
    if (auto it = f.find("rows_count"); it != f.end()) sets.push_back(t.RowsCount.Value(CountValue(*it)));
    if (auto it = f.find("rows_affected"); it != f.end()) sets.push_back(t.RowsAffected.Value(CountValue(*it)));
    if (auto it = f.find("expectation"); it != f.end() && it->is_object()) {
      sets.push_back(t.Expectation.Value(db::Bind(*it)));
    }
    if (auto it = f.find("expect_ok"); it != f.end() && it->is_boolean()) {
      sets.push_back(t.ExpectOk.Value(it->get<bool>()));
    }
    text("expect_message", t.ExpectMessage, false);
    text("error_code", t.ErrorCode, false);
    text("error_message", t.ErrorMessage, false);
    text("executed_code", t.SqlText, true);
    text("command_text", t.CommandText, true);
    text("script_text", t.ScriptText, true);
    text("shell_path", t.ShellPath, true);
    text("working_dir", t.WorkingDir, true);
    // Stores the whole object, so keys without a column of their own are kept too.
    sets.push_back(t.Details.Value(db::Bind(f)));
  }
  // Falls back to the general message. With status "error", an empty error_message and the message
  // "timeout", the empty text set no flag above, so the column gets "timeout".
  if (status == "error" && !has_error_message && !message.empty()) sets.push_back(t.ErrorMessage.Value(message));
  return sets;
}

}  // namespace

RunRecorder::RunRecorder(db::Query& q, base::Clock& clock) : q_(q), clock_(clock) {}

RunRecorder::~RunRecorder() {
  {
    // Reports still on the writer call back into this recorder.
    Flush();
    // Flush() takes heldMu itself, so the lock can only be taken after it. stopping_ must also
    // wait until then: holdLocked() turns reports away once it is set, and reports refused during
    // the flush would be missing from the count below.
    std::lock_guard lock(heldMu);
    stopping_ = true;
  }
  heldCv.notify_all();
  // The retry thread looks at stopping_ between passes, not within one. A pass under way goes on
  // until the store refuses a report or none is left, and this join waits for it.
  if (retrier_.joinable()) retrier_.join();
  std::size_t dropped = HeldReports();
  if (dropped > 0) Log().Error("run reports not stored", {{"reports", static_cast<std::int64_t>(dropped)}});
}

void RunRecorder::cacheRunID(const std::string& runUID, std::int64_t id) {
  std::lock_guard lock(runIdxMu);
  runUIDToID[runUID] = id;
}

// Nothing returned means the id is not cached, which does not say that the run has no row.
std::optional<std::int64_t> RunRecorder::getCachedRunID(const std::string& runUID) const {
  std::lock_guard lock(runIdxMu);
  auto it = runUIDToID.find(runUID);
  if (it == runUIDToID.end()) return std::nullopt;
  return it->second;
}

void RunRecorder::cacheStepID(const std::string& runUID, int stepIndex, std::int64_t id) {
  std::lock_guard lock(runIdxMu);
  stepKeyToID[StepKey(runUID, stepIndex)] = id;
}

std::optional<std::int64_t> RunRecorder::getCachedStepID(const std::string& runUID, int stepIndex) const {
  std::lock_guard lock(runIdxMu);
  auto it = stepKeyToID.find(StepKey(runUID, stepIndex));
  if (it == stepKeyToID.end()) return std::nullopt;
  return it->second;
}

// For uid "ab" this removes "ab|0" and "ab|10" but leaves "abc|0", because 'c' sorts before '|'
// and that key lies below the range. It depends on stepKeyToID being ordered by key.
void RunRecorder::evictRun(const std::string& runUID) {
  std::lock_guard lock(runIdxMu);
  runUIDToID.erase(runUID);
  // Keys of one run sort together: "<uid>|" up to "<uid>}" ('}' follows '|').
  stepKeyToID.erase(stepKeyToID.lower_bound(runUID + "|"), stepKeyToID.lower_bound(runUID + "}"));
}

std::pair<std::size_t, std::size_t> RunRecorder::CacheSizes() const {
  std::lock_guard lock(runIdxMu);
  return {runUIDToID.size(), stepKeyToID.size()};
}

std::size_t RunRecorder::HeldReports() const {
  std::lock_guard lock(heldMu);
  std::size_t n = 0;
  for (const auto& [run, reports] : held) n += reports.size();
  return n;
}

void RunRecorder::SetRetryPause(base::Duration first, base::Duration last) {
  std::lock_guard lock(heldMu);
  retry_first_ = first;
  // The upper limit is never below the first pause: 200 and 100 give 200 for both. A retry thread
  // that is already waiting finishes its current pause first.
  retry_last_ = std::max(first, last);
}

// Reports are queued on the store's writer without waiting, so the reports
// of several runs share a commit while their workers go on; the writer's one
// queue keeps them in the order they were made, behind the workers' own
// writes. Whatever the store refuses is held, in report order, and every
// later report of that run waits behind it.
void RunRecorder::record(const std::string& runUID, Report report, bool wait) {
  auto posted = std::make_shared<Posted>();
  {
    std::lock_guard lock(heldMu);
    // The number, the look at held and the count in posted_ belong together under one lock, so
    // that a report is either held or counted as posted.
    std::uint64_t seq = ++next_seq_;
    if (auto it = held.find(runUID); it != held.end()) {
      // Such a report never reaches the writer's queue, and the call returns even with wait set,
      // so the caller is not kept until the retries succeed.
      it->second.emplace(seq, std::move(report));
      return;
    }
    // Has to be counted before it is posted: settle() may run on the writer's thread before the
    // call below returns, and it expects to find the entry.
    ++posted_[runUID].reports;
    posted->runUID = runUID;
    posted->seq = seq;
    posted->report = std::move(report);
  }
  // Called without heldMu, which both callbacks take. They share one Posted, whose held flag tells
  // settle() whether writePosted() has already dealt with the report.
  q_.PostTransactionHandle([this, posted](const db::Handle& h) { return writePosted(*posted, h); },
                           [this, posted](const base::Status& stored) { settle(*posted, stored); });
  if (!wait) return;
  std::condition_variable settled;
  std::unique_lock lock(heldMu);
  auto it = posted_.find(runUID);
  // The report, and any others of its run, may have been settled before the lock was taken again.
  if (it == posted_.end()) return;
  // Each waiter brings its own condition, so settle() wakes just the callers interested in that
  // run.
  it->second.waiters.push_back(&settled);
  settled.wait(lock, [&] { return !posted_.contains(runUID); });
}

// An empty posted_ means that each posted report was stored, held or dropped, so returning from
// here does not prove that everything is in the store. flushing_ counts the callers and lets
// settle() skip the broadcast when nobody waits.
void RunRecorder::Flush() {
  std::unique_lock lock(heldMu);
  ++flushing_;
  flushedCv.wait(lock, [&] { return posted_.empty(); });
  --flushing_;
}

// On the writer's thread. A report of a run that has reports held (an
// earlier report of it failed in this group or before) joins them instead
// of writing ahead of them.
base::Status RunRecorder::writePosted(Posted& posted, const db::Handle& h) {
  {
    std::lock_guard lock(heldMu);
    if (held.contains(posted.runUID)) {
      // The flag keeps settle() from holding the report a second time should the group fail. held
      // is not empty here, so holdLocked() cannot signal a new outage and its result is not
      // needed.
      posted.held = true;
      holdLocked(posted.runUID, posted.seq, posted.report);
      return base::Ok();
    }
  }
  base::Status stored = base::Ok();
  try {
    // Runs without heldMu, so other threads can go on making reports while this one uses the
    // database.
    stored = posted.report(h);
  } catch (...) {
    log::LogUnexpected(Log(), "write run report");
    posted.held = true;  // dropped: writing it again would throw again
    return base::Fail("run report failed");
  }
  // Success here means only that the statements ran. The commit comes later, and settle() learns
  // how it went.
  if (stored) return stored;
  bool first;
  {
    std::lock_guard lock(heldMu);
    posted.held = true;
    first = holdLocked(posted.runUID, posted.seq, posted.report);
  }
  if (first) logHeld(posted.runUID, stored.error());
  return stored;
}

// On the writer's thread, once the report's group is settled: a group that
// did not commit took the report's writes with it.
void RunRecorder::settle(Posted& posted, const base::Status& stored) {
  bool first = false;
  {
    std::lock_guard lock(heldMu);
    // The report's own writes succeeded but its group did not commit, so it has to be written
    // again. posted.held rules out reports that writePosted() has already held or dropped.
    if (!stored && !posted.held) first = holdLocked(posted.runUID, posted.seq, std::move(posted.report));
    // Waiters wait for a run (or every run) to have nothing on the writer:
    // only the last settled report of a run can end a wait. They are woken
    // under the lock: a waiter's condition lives on its stack.
    if (auto it = posted_.find(posted.runUID); it != posted_.end() && --it->second.reports == 0) {
      for (auto* waiter : it->second.waiters) waiter->notify_one();
      posted_.erase(it);
      if (flushing_ > 0) flushedCv.notify_all();
    }
  }
  if (first) logHeld(posted.runUID, stored.error());
}

// The caller must hold heldMu. Returns true when nothing was held before, which the callers use as
// the sign to log; the logging itself waits until they have released the lock.
bool RunRecorder::holdLocked(const std::string& runUID, std::uint64_t seq, Report report) {
  // From here on the retry thread is ending, so nothing would pick the report up again.
  if (stopping_) return false;
  bool first = held.empty();
  // Keyed by sequence number, so a report that arrives late still takes its place: if 4 is held
  // before 3, the retry thread starts with 3.
  held[runUID].emplace(seq, std::move(report));
  // Started when the first report is held and kept until the destructor. The thread stays joinable
  // while it sleeps, so no second one is started.
  if (!retrier_.joinable()) retrier_ = std::thread([this] { retryHeld(); });
  heldCv.notify_all();
  return first;
}

void RunRecorder::logHeld(const std::string& runUID, const base::Error& why) {
  // Once per outage, not once per report.
  Log().Error("store refused a run report; held until it takes writes again", {{"error", why}, {"run_uid", runUID}});
}

// Writes one held report, unless an earlier report of its run was held
// meanwhile (its group failed after this one was taken): then it is skipped
// and taken again in order.
base::Status RunRecorder::retryOne(const std::string& runUID, std::uint64_t seq, const Report& report,
                                   bool& skipped) {
  return q_.TransactionHandle([&](const db::Handle& h) -> base::Status {
    {
      // Checked inside the transaction rather than before it, so that reports held up to the
      // moment of writing are taken into account.
      std::lock_guard lock(heldMu);
      auto it = held.find(runUID);
      skipped = it == held.end() || it->second.empty() || it->second.begin()->first != seq;
    }
    // Ends the transaction without a write. The result looks like success, so skipped is what
    // tells the caller not to erase the report.
    if (skipped) return base::Ok();
    return report(h);
  });
}

void RunRecorder::retryHeld() {
  std::unique_lock lock(heldMu);
  base::Duration pause = retry_first_;
  for (;;) {
    // The condition looks at stopping_ alone, so newly held reports do not cut a pause short and a
    // store in trouble is not tried more often.
    heldCv.wait_for(lock, pause, [&] { return stopping_; });
    if (stopping_) return;
    if (held.empty()) {
      // With nothing held the thread sleeps without a time limit. Once a report arrives it goes
      // back to the top, so the first attempt comes one first pause later.
      heldCv.wait(lock, [&] { return stopping_ || !held.empty(); });
      pause = retry_first_;
      continue;
    }
    bool refused = false;
    while (!refused && !held.empty()) {
      auto run = held.begin();
      std::string runUID = run->first;
      std::uint64_t seq = run->second.begin()->first;
      // A copy, because the lock is released during the write and the map may change meanwhile.
      Report next = run->second.begin()->second;
      lock.unlock();
      base::Status stored = base::Ok();
      bool skipped = false;
      try {
        stored = retryOne(runUID, seq, next, skipped);
      } catch (...) {
        // stored is still Ok at this point, so the report is erased below like a written one: a
        // report that throws is dropped here too.
        log::LogUnexpected(Log(), "write held run report");
      }
      lock.lock();
      if (!stored) {
        // The report stays in held and the pass ends, as the next one would most likely meet the
        // same refusal.
        refused = true;
        break;
      }
      // An earlier report of this run has turned up or the entry is gone, so the loop takes a
      // fresh look at held.
      if (skipped) continue;
      // Looked up anew, since an iterator taken before the unlock may no longer be valid.
      auto it = held.find(runUID);
      if (it == held.end()) continue;
      it->second.erase(seq);
      if (it->second.empty()) held.erase(it);
      if (held.empty()) Log().Info("held run reports stored");
    }
    // Doubles after each refused pass up to the limit: with a first pause of 1 s and a last of 5 s
    // the waits are 1, 2, 4, 5 and 5 s. A pass without a refusal goes back to the first pause.
    pause = refused ? std::min(pause * 2, retry_last_) : retry_first_;
  }
}

// Reads through the handle it is given, so it also sees rows written earlier in the same
// transaction. A missing row and an unavailable store both come back as errors, which callers tell
// apart with IsStoreUnavailable().
base::Result<std::int64_t> RunRecorder::lookupRunID(const db::Handle& h, const std::string& runUID) const {
  db::jobRunDo runs(h, "job_runs");
  auto row = runs.Where(q_.JobRun.RunUID.Eq(runUID)).Select({q_.JobRun.ID}).First();
  if (!row) return base::Fail(row.error());
  if (!row->ID) return base::Fail("run row has no id");
  return *row->ID;
}

base::Status RunRecorder::insertEvent(const db::Handle& h, std::int64_t runID, std::optional<std::int64_t> stepID,
                                      std::optional<std::string> message, base::Time now, const std::string& runUID) {
  db::models::JobRunEvent event;
  event.RunID = runID;
  event.StepID = stepID;
  event.CreatedAt = now;
  event.Kind = "info";
  event.Message = std::move(message);
  // The rule for the reports in this class: only an unavailable store is returned as a failure.
  // writePosted() holds whatever fails, and an error that repeats on each retry would block the
  // run's later reports, so other errors are logged and the report counts as done.
  if (auto created = db::jobRunEventDo(h, "job_run_events").Create(event); !created) {
    if (db::IsStoreUnavailable(created.error())) return base::Fail(created.error());
    Log().Error("persist run event", {{"error", created.error()}, {"run_uid", runUID}});
  }
  return base::Ok();
}

base::Status RunRecorder::persistRunQueued(const db::Handle& h, std::int64_t jobID, const std::string& runUID,
                                           std::int64_t triggeredBy, const std::string& triggerSource,
                                           const db::models::Job* loaded) {
  base::Time now = clock_.Now();
  db::models::JobRun row;
  row.RunUID = runUID;
  row.JobID = jobID;
  // Copies the job's name and targets into the run's row, which therefore does not follow later
  // edits of the job.
  auto snapshot = [&row](const db::models::Job& job) {
    row.JobName = job.Name;
    row.ConnectionID = job.ConnectionID;
    row.ActionID = job.ActionID;
    row.ConnectionKind = job.TargetKind;
    row.ShellConnectionID = job.ShellConnectionID;
    row.WebtaskConnectionID = job.WebtaskConnectionID;
  };
  // A job passed in saves the query. If the lookup fails for a reason other than an unavailable
  // store, such as a deleted job, the run is still stored, with its job id but without the copied
  // columns.
  if (loaded != nullptr) {
    snapshot(*loaded);
  } else if (auto job = db::jobDo(h, "jobs").Where(q_.Job.ID.Eq(jobID)).First()) {
    snapshot(*job);
  } else if (db::IsStoreUnavailable(job.error())) {
    return base::Fail(job.error());
  }
  row.QueuedAt = now;
  row.Status = "queued";
  // 0 and an empty source count as not given and leave their columns unset.
  if (triggeredBy != 0) row.TriggeredBy = triggeredBy;
  if (!triggerSource.empty()) row.TriggerSource = triggerSource;
  auto created = db::jobRunDo(h, "job_runs").Create(row);
  // If the store is up and a row with this uid can be read, the failed insert is reported as
  // kRunUIDTaken with the original error as its cause, so callers can tell a clash from other
  // failures.
  if (!created) {
    // The identifier belongs to another run's row: never write into it.
    if (!db::IsStoreUnavailable(created.error()) && lookupRunID(h, runUID)) {
      return base::Fail(base::Error(std::string(kRunUIDTaken), created.error()));
    }
    return base::Fail(created.error());
  }
  if (row.ID) cacheRunID(runUID, *row.ID);
  return base::Ok();
}

base::Status RunRecorder::PersistRunQueued(std::int64_t jobID, const std::string& runUID, std::int64_t triggeredBy,
                                           const std::string& triggerSource, const db::models::Job* job) {
  // Writes in a transaction of its own and returns the error to the caller; unlike with the
  // callbacks below, nothing is held for a retry.
  return q_.TransactionHandle([&](const db::Handle& h) {
    return persistRunQueued(h, jobID, runUID, triggeredBy, triggerSource, job);
  });
}

void RunRecorder::RLOnRunQueued(std::int64_t jobID, const std::string& runUID, std::int64_t triggeredBy,
                                const std::string& triggerSource) {
  if (getCachedRunID(runUID)) return;
  record(runUID, [=, this](const db::Handle& h) -> base::Status {
    if (getCachedRunID(runUID)) return base::Ok();
    auto s = persistRunQueued(h, jobID, runUID, triggeredBy, triggerSource);
    if (!s && db::IsStoreUnavailable(s.error())) return s;
    if (!s) Log().Error("persist run queued", {{"error", s.error()}, {"run_uid", runUID}, {"job_id", jobID}});
    return base::Ok();
  },
         /*wait=*/true);  // rare (the enqueue wrote the row): callers read it next
}

void RunRecorder::RLOnRunStarted(std::int64_t jobID, const std::string& runUID) {
  // Taken before the report is posted, so a report that is held through an outage still stores the
  // time of the event, not of the write. The lambda copies its arguments because it may run later,
  // on another thread and more than once.
  base::Time now = clock_.Now();
  record(runUID, [=, this](const db::Handle& h) -> base::Status {
    db::jobRunDo runs(h, "job_runs");
    const auto& r = q_.JobRun;
    auto updated = runs.Where(r.RunUID.Eq(runUID)).UpdateSimple({r.Status.Value("running"), r.StartedAt.Value(now)});
    if (!updated) {
      if (db::IsStoreUnavailable(updated.error())) return base::Fail(updated.error());
      Log().Error("persist run started", {{"error", updated.error()}, {"run_uid", runUID}, {"job_id", jobID}});
      return base::Ok();
    }
    // The step reports need this id, so it is cached here for runs whose row was not written
    // through this recorder.
    if (getCachedRunID(runUID)) return base::Ok();
    auto id = lookupRunID(h, runUID);
    if (id) cacheRunID(runUID, *id);
    else if (db::IsStoreUnavailable(id.error())) return base::Fail(id.error());
    return base::Ok();
  });
}

void RunRecorder::RLOnStepStarted(std::int64_t, const std::string& runUID, int stepIndex,
                                  const std::string& stepName) {
  base::Time now = clock_.Now();
  record(runUID, [=, this](const db::Handle& h) -> base::Status {
    auto runID = getCachedRunID(runUID);
    if (!runID) {
      auto found = lookupRunID(h, runUID);
      if (!found) {
        if (db::IsStoreUnavailable(found.error())) return base::Fail(found.error());
        Log().Error("missing run id for step start", {{"run_uid", runUID}, {"error", found.error()}});
        // Without a run row there is nothing to attach a step to, so the start is logged and
        // dropped.
        return base::Ok();
      }
      runID = *found;
      cacheRunID(runUID, *runID);
    }
    const auto& t = q_.JobRunStep;
    db::jobRunStepDo steps(h, "job_run_steps");
    // stepIndex counts from 0 and StepOrder from 1, so index 0 is stored as order 1. Looking for
    // the row first means that a report written again updates its step instead of adding a second
    // one.
    auto existing = steps.Where(t.RunID.Eq(*runID), t.StepOrder.Eq(stepIndex + 1)).Select({t.ID}).First();
    std::int64_t stepID = 0;
    if (existing && existing->ID) {
      stepID = *existing->ID;
      auto updated = steps.Where(t.ID.Eq(stepID))
                         .UpdateSimple({t.StepName.Value(stepName), t.StartedAt.Value(now), t.Status.Value("running")});
      if (!updated) {
        if (db::IsStoreUnavailable(updated.error())) return base::Fail(updated.error());
        Log().Error("persist step started", {{"error", updated.error()}, {"run_uid", runUID}, {"step", stepIndex}});
      }
    } else {
      // Three outcomes besides a found row: an unavailable store sends the report back for a
      // retry, a missing row leads quietly to the insert, and any other error is logged before the
      // insert is tried anyway.
      if (!existing && db::IsStoreUnavailable(existing.error())) return base::Fail(existing.error());
      if (!existing && !db::IsRecordNotFound(existing.error())) {
        Log().Error("find step row", {{"error", existing.error()}, {"run_uid", runUID}, {"step", stepIndex}});
      }
      db::models::JobRunStep row;
      row.RunID = *runID;
      row.StepOrder = stepIndex + 1;
      row.StepName = stepName;
      row.StartedAt = now;
      row.Status = "running";
      auto created = steps.Create(row);
      if (!created && db::IsStoreUnavailable(created.error())) return base::Fail(created.error());
      if (!created || !row.ID) {
        Log().Error("persist step started", {{"error", created ? base::Error("no id") : created.error()},
                                             {"run_uid", runUID},
                                             {"step", stepIndex}});
        return base::Ok();
      }
      stepID = *row.ID;
    }
    // RLOnStepFinished() takes the id from here to link its event to the step.
    cacheStepID(runUID, stepIndex, stepID);
    return insertEvent(h, *runID, stepID, "step started", now, runUID);
  });
}

void RunRecorder::RLOnStepFinished(std::int64_t, const std::string& runUID, int stepIndex, const std::string&,
                                   const std::string& status, const std::string& message,
                                   const std::optional<base::Json>& fields) {
  base::Time now = clock_.Now();
  // Converted once, before posting, so the report carries finished assignments and a retry repeats
  // exactly the same update.
  std::vector<db::Assign> sets{q_.JobRunStep.Status.Value(status), q_.JobRunStep.FinishedAt.Value(now)};
  for (auto& a : StepFieldColumns(q_.JobRunStep, status, message, fields)) sets.push_back(std::move(a));
  record(runUID, [=, this](const db::Handle& h) -> base::Status {
    auto runID = getCachedRunID(runUID);
    // No id is cached when no earlier report supplied one or when the run has finished and been
    // evicted; the report then writes nothing.
    if (!runID) return base::Ok();
    auto stepID = getCachedStepID(runUID, stepIndex);
    const auto& t = q_.JobRunStep;
    // Finds the step by run and order rather than by the cached step id, so the update also works
    // when that id is missing; the event is then stored without a step.
    auto updated =
        db::jobRunStepDo(h, "job_run_steps").Where(t.RunID.Eq(*runID), t.StepOrder.Eq(stepIndex + 1)).UpdateSimple(sets);
    if (!updated) {
      if (db::IsStoreUnavailable(updated.error())) return base::Fail(updated.error());
      Log().Error("persist step finished", {{"error", updated.error()}, {"run_uid", runUID}, {"step", stepIndex}});
    }
    // An empty message is stored as no message at all.
    return insertEvent(h, *runID, stepID, message.empty() ? std::nullopt : std::optional<std::string>(message), now,
                       runUID);
  });
}

void RunRecorder::RLOnRunFinished(std::int64_t jobID, const std::string& runUID, const std::string& status,
                                  const std::string& message) {
  base::Time now = clock_.Now();
  record(runUID, [=, this](const db::Handle& h) -> base::Status {
    const auto& r = q_.JobRun;
    db::jobRunDo runs(h, "job_runs");
    auto updated =
        runs.Where(r.RunUID.Eq(runUID)).UpdateSimple({r.Status.Value(status), r.FinishedAt.Value(now), r.Message.Value(message)});
    if (!updated) {
      if (db::IsStoreUnavailable(updated.error())) return base::Fail(updated.error());
      Log().Error("persist run finished", {{"error", updated.error()}, {"run_uid", runUID}, {"job_id", jobID}});
    }
    auto runID = getCachedRunID(runUID);
    if (!runID) {
      auto found = lookupRunID(h, runUID);
      if (!found) {
        if (db::IsStoreUnavailable(found.error())) return base::Fail(found.error());
        // There is no run row to total up or to add an event to, so only the cached ids are
        // cleared.
        evictRun(runUID);
        return base::Ok();
      }
      runID = *found;
    }
    std::optional<std::int64_t> total;
    const auto& t = q_.JobRunStep;
    // SUM skips steps without a count, so 2, null and 3 give 5; COALESCE turns the null of a run
    // without any counts into 0.
    auto summed = db::jobRunStepDo(h, "job_run_steps")
                      .Where(t.RunID.Eq(*runID))
                      .Select({db::Field::Expr("COALESCE(SUM(\"job_run_steps\".\"rows_affected\"),0) AS total")})
                      .ScanRows([&](const db::ResultRow& row) -> base::Status {
                        if (auto v = row.Get("total").AsInt()) total = *v;
                        return base::Ok();
                      });
    if (summed && total) {
      if (auto set = runs.Where(r.ID.Eq(*runID)).UpdateSimple({r.RowsAffected.Value(*total)}); !set) {
        if (db::IsStoreUnavailable(set.error())) return base::Fail(set.error());
        Log().Error("persist run rows affected", {{"error", set.error()}, {"run_uid", runUID}});
      }
    } else if (!summed) {
      if (db::IsStoreUnavailable(summed.error())) return base::Fail(summed.error());
      Log().Error("sum run rows affected", {{"error", summed.error()}, {"run_uid", runUID}});
    }
    // Has no step id, as the event belongs to the run as a whole. The ids are evicted only after
    // this last write, so a report sent back for a retry still finds them cached.
    if (auto s = insertEvent(h, *runID, std::nullopt, message, now, runUID); !s) return s;
    // No report follows a run's finish, so its ids are not needed any more.
    evictRun(runUID);
    return base::Ok();
  },
         /*wait=*/true);  // callers read the finished run next
}

// Closes every run still marked queued or running, along with its open steps, and returns the
// number of runs, not steps. It cannot tell an abandoned run from a live one, so it has to be
// called while no run is in progress.
base::Result<std::int64_t> FinishOrphanedRuns(db::Query& q, base::Clock& clock) {
  base::Time now = clock.Now();
  std::int64_t closed = 0;
  auto done = q.Transaction([&](db::Query& tx) -> base::Status {
    const auto& t = tx.JobRunStep;
    const auto& r = tx.JobRun;
    // Statuses and table names are ours; nothing from outside goes into this text.
    db::Cond of_open_runs{
        "\"job_run_steps\".\"run_id\" IN (SELECT \"id\" FROM \"job_runs\" WHERE \"status\" IN ('queued','running'))",
        {}};
    // Steps go first: the condition picks them by the open status of their run, and once the runs
    // are closed it would match none.
    auto steps = t.Where(std::move(of_open_runs), t.Status.In({"queued", "running"}))
                     .UpdateSimple({t.Status.Value("error"), t.FinishedAt.Value(now),
                                    t.ErrorMessage.Value("server restarted")});
    if (!steps) return base::Fail(steps.error());
    auto runs = r.Where(r.Status.In({"queued", "running"}))
                    .UpdateSimple({r.Status.Value("error"), r.FinishedAt.Value(now),
                                   r.Message.Value("server restarted")});
    if (!runs) return base::Fail(runs.error());
    // Set inside the transaction but returned only after it has succeeded; a failure gives the
    // wrapped error instead of a count.
    closed = *runs;
    return base::Ok();
  });
  if (!done) return base::Fail(base::Wrap(done.error(), "finish runs left open"));
  return closed;
}

}  // namespace orvalis::jobrun
