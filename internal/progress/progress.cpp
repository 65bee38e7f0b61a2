/*
 * Keeps the recent events and a current snapshot of each run in memory and passes every report on.
 * A report finds or makes the run's buffer, changes it under the buffer's own mutex, then calls
 * the recorder and the broadcaster with no lock held. Finishing a run also schedules its removal,
 * which a background thread carries out. Separate mutexes guard the run map, each buffer, the
 * hooks and the expiry list, and no two of them are held together.
 */
#include "internal/progress/progress.h"

#include "internal/base/time_text.h"
#include "internal/log/log.h"

namespace orvalis::progress {

// Optional members that are not set are left out of the object instead of appearing as null.
base::OrderedJson ToJson(const Event& e) {
  base::OrderedJson j;
  j["ts"] = base::FormatRFC3339Local(e.Ts);
  j["type"] = e.Type;
  if (e.StepIndex) j["stepIndex"] = *e.StepIndex;
  if (e.StepName) j["stepName"] = *e.StepName;
  if (e.Status) j["status"] = *e.Status;
  if (e.Message) j["message"] = *e.Message;
  // Only an object with at least one member is sent; null, an array, a scalar or {} leaves
  // "fields" out.
  if (e.Fields && e.Fields->is_object() && !e.Fields->empty()) {
    // Result rows may hold invalid UTF-8: dump with replacement, never throw.
    if (auto fields = base::ParseOrderedJson(base::DumpJson(*e.Fields))) j["fields"] = *fields;
  }
  return j;
}

base::OrderedJson ToJson(const Snapshot& s) {
  base::OrderedJson j;
  j["runId"] = s.RunID;
  j["jobId"] = s.JobID;
  j["status"] = s.Status;
  if (s.CurrentStep) j["currentStep"] = *s.CurrentStep;
  if (s.CurrentStepName) j["currentStepName"] = *s.CurrentStepName;
  if (s.StartedAt) j["startedAt"] = base::FormatRFC3339Local(*s.StartedAt);
  j["updatedAt"] = base::FormatRFC3339Local(s.UpdatedAt);
  if (s.Message) j["message"] = *s.Message;
  return j;
}

// The thread starts during construction and members are initialized in declaration order, so
// `expiry_thread_` must be declared after everything ExpiryLoop uses. The clock is held by
// reference and must outlive the store.
Store::Store(base::Clock& clock) : clock_(clock), expiry_thread_([this] { ExpiryLoop(); }) {}

Store::~Store() {
  {
    // Set under the mutex the loop holds while it tests the flag, so the change cannot fall
    // between that test and the wait and be missed. The join then waits for a pass already under
    // way.
    std::lock_guard lock(expiry_mu_);
    stopping_ = true;
  }
  expiry_cv_.notify_all();
  expiry_thread_.join();
}

// The recorder is not owned, and null turns recording off. Record calls it after releasing the
// lock, so a report under way may still use the previous recorder once this returns; it must stay
// alive that long.
void Store::SetRecorder(Recorder* recorder) {
  std::lock_guard lock(hooks_mu_);
  recorder_ = recorder;
}

void Store::SetBroadcaster(Broadcaster broadcaster) {
  std::lock_guard lock(hooks_mu_);
  eventBroadcaster = std::move(broadcaster);
}

// Values below 1 are ignored. A buffer takes its cap when it is made, so runs already present keep
// theirs.
void Store::SetDefaultCap(int cap) {
  if (cap >= 1) defaultProgressCap = cap;
}

int Store::DefaultCap() const { return defaultProgressCap; }

// `jobID` matters only for the first report of a run. The shared pointer keeps a buffer alive for
// its holder even if ExpireDue drops it from the map meanwhile; a report after that starts a new,
// empty buffer.
std::shared_ptr<Store::runProgressBuf> Store::getOrCreateRunProgress(const std::string& runID, std::int64_t jobID) {
  std::lock_guard lock(progressMu);
  auto& slot = progressByRun[runID];
  if (!slot) {
    slot = std::make_shared<runProgressBuf>();
    slot->cap = static_cast<std::size_t>(defaultProgressCap.load());
    slot->snapshot.RunID = runID;
    slot->snapshot.JobID = jobID;
    slot->snapshot.Status = "queued";
    slot->snapshot.UpdatedAt = clock_.Now();
  }
  return slot;
}

// The caller holds `buf.mu`. At the cap the oldest event makes room: with a cap of 3, A B C plus D
// becomes B C D. The snapshot is kept apart and loses nothing by this.
void Store::addEventLocked(runProgressBuf& buf, Event event, std::size_t default_cap) {
  if (buf.cap < 1) buf.cap = default_cap;
  if (buf.events.size() >= buf.cap) buf.events.erase(buf.events.begin());
  buf.events.push_back(std::move(event));
}

bool Store::HasBroadcaster() {
  std::lock_guard lock(hooks_mu_);
  return static_cast<bool>(eventBroadcaster);
}

void Store::broadcast(const std::string& eventName, const base::Json& payload) {
  // The hook is copied and called without the lock, so a slow one does not block the setters, and
  // one that calls SetBroadcaster does not deadlock. Its exceptions are logged and go no further.
  Broadcaster hook;
  {
    std::lock_guard lock(hooks_mu_);
    hook = eventBroadcaster;
  }
  if (!hook) return;
  try {
    hook(eventName, payload);
  } catch (...) {
    log::LogUnexpected(log::Logger().With({{"component", "progress"}}), "broadcast");
  }
}

namespace {
// Runs a recorder call; a failing recorder must not stop the report.
template <typename Fn>
void Record(std::mutex& mu, Recorder* const& recorder, Fn&& fn) {
  // `recorder` is a reference to the store's member so that the pointer is read here, under the
  // lock, and not when the arguments are formed.
  Recorder* r;
  {
    std::lock_guard lock(mu);
    r = recorder;
  }
  if (r == nullptr) return;
  try {
    fn(*r);
  } catch (...) {
    log::LogUnexpected(log::Logger().With({{"component", "progress"}}), "run recorder");
  }
}
}  // namespace

void Store::OnRunQueued(std::int64_t jobID, const std::string& runID, std::int64_t triggeredBy) {
  auto buf = getOrCreateRunProgress(runID, jobID);
  {
    std::lock_guard lock(buf->mu);
    // The time is read while the buffer is locked, so events are appended in the order their times
    // were taken.
    Event e{clock_.Now(), kRunQueued, {}, {}, {}, "Run queued", {}};
    buf->snapshot.UpdatedAt = e.Ts;
    addEventLocked(*buf, std::move(e), static_cast<std::size_t>(defaultProgressCap.load()));
  }
  // A nonzero `triggeredBy` marks the run as "manual"; 0 leaves the source empty.
  std::string source = triggeredBy != 0 ? "manual" : "";
  Record(hooks_mu_, recorder_, [&](Recorder& r) { r.RLOnRunQueued(jobID, runID, triggeredBy, source); });
  base::Json payload = {{"runId", runID}, {"jobId", jobID}, {"type", kRunQueued}, {"message", "Run queued"}};
  broadcast("job_progress", payload);
}

void Store::OnRunStarted(std::int64_t jobID, const std::string& runID) {
  auto buf = getOrCreateRunProgress(runID, jobID);
  {
    std::lock_guard lock(buf->mu);
    Event e{clock_.Now(), kRunStarted, {}, {}, {}, "Run started", {}};
    buf->snapshot.UpdatedAt = e.Ts;
    buf->snapshot.Status = "running";
    buf->snapshot.StartedAt = e.Ts;
    addEventLocked(*buf, std::move(e), static_cast<std::size_t>(defaultProgressCap.load()));
  }
  Record(hooks_mu_, recorder_, [&](Recorder& r) { r.RLOnRunStarted(jobID, runID); });
  broadcast("job_progress", {{"runId", runID}, {"jobId", jobID}, {"type", kRunStarted}, {"message", "Run started"}});
}

void Store::OnStepStarted(std::int64_t jobID, const std::string& runID, int stepIndex, const std::string& stepName) {
  auto buf = getOrCreateRunProgress(runID, jobID);
  {
    std::lock_guard lock(buf->mu);
    Event e{clock_.Now(), kStepStarted, stepIndex, stepName, {}, {}, {}};
    buf->snapshot.UpdatedAt = e.Ts;
    // The snapshot stays on this step after OnStepFinished too, until another step starts.
    buf->snapshot.CurrentStep = stepIndex;
    buf->snapshot.CurrentStepName = stepName;
    addEventLocked(*buf, std::move(e), static_cast<std::size_t>(defaultProgressCap.load()));
  }
  Record(hooks_mu_, recorder_, [&](Recorder& r) { r.RLOnStepStarted(jobID, runID, stepIndex, stepName); });
  broadcast("job_progress", {{"runId", runID},
                             {"jobId", jobID},
                             {"type", kStepStarted},
                             {"stepIndex", stepIndex},
                             {"stepName", stepName}});
}

void Store::OnStepFinished(std::int64_t jobID, const std::string& runID, int stepIndex, const std::string& stepName,
                           const std::string& status, const std::string& message,
                           const std::optional<base::Json>& fields) {
  auto buf = getOrCreateRunProgress(runID, jobID);
  {
    std::lock_guard lock(buf->mu);
    Event e{clock_.Now(), kStepFinished, stepIndex, stepName, status, message, fields};
    buf->snapshot.UpdatedAt = e.Ts;
    addEventLocked(*buf, std::move(e), static_cast<std::size_t>(defaultProgressCap.load()));
  }
  Record(hooks_mu_, recorder_,
         [&](Recorder& r) { r.RLOnStepFinished(jobID, runID, stepIndex, stepName, status, message, fields); });
  // Checked before the payload is built, because that copies `fields`, which may be large;
  // broadcast itself would only find out afterwards that nobody listens.
  if (!HasBroadcaster()) return;
  broadcast("job_progress", {{"runId", runID},
                             {"jobId", jobID},
                             {"type", kStepFinished},
                             {"stepIndex", stepIndex},
                             {"stepName", stepName},
                             {"status", status},
                             {"message", message},
                             {"fields", fields ? *fields : base::Json(nullptr)}});
}

void Store::OnRunFinished(std::int64_t jobID, const std::string& runID, const std::string& status,
                          const std::string& message) {
  auto buf = getOrCreateRunProgress(runID, jobID);
  // One reading serves both the event and the expiry below, so the retention counts from the
  // recorded finish time.
  base::Time now = clock_.Now();
  {
    std::lock_guard lock(buf->mu);
    Event e{now, kRunFinished, {}, {}, status, message, {}};
    buf->snapshot.UpdatedAt = e.Ts;
    buf->snapshot.Status = status;
    buf->snapshot.Message = message;
    addEventLocked(*buf, std::move(e), static_cast<std::size_t>(defaultProgressCap.load()));
  }
  Record(hooks_mu_, recorder_, [&](Recorder& r) { r.RLOnRunFinished(jobID, runID, status, message); });
  broadcast("job_finished", {{"runId", runID}, {"jobId", jobID}, {"status", status}, {"message", message}});
  {
    std::lock_guard lock(expiry_mu_);
    // Only finished runs are scheduled, so a run that never reports its end keeps its buffer.
    expiries_.emplace(now + kRetention, runID);
  }
  expiry_cv_.notify_all();
}

RunProgress Store::GetRunProgress(const std::string& runID) const {
  // The map lock is held just long enough to take the pointer, so copying a long event list holds
  // up this run's reports but no others. An unknown or expired run yields a default RunProgress.
  std::shared_ptr<runProgressBuf> buf;
  {
    std::lock_guard lock(progressMu);
    auto it = progressByRun.find(runID);
    if (it == progressByRun.end()) return {};
    buf = it->second;
  }
  std::lock_guard lock(buf->mu);
  return RunProgress{buf->snapshot, buf->events, true};
}

void Store::ExpireDue(base::Time now) {
  std::vector<std::string> due;
  {
    std::lock_guard lock(expiry_mu_);
    // Entries are ordered by due time, so the scan stops at the first one still ahead. A run due
    // exactly at `now` is removed.
    while (!expiries_.empty() && expiries_.begin()->first <= now) {
      due.push_back(expiries_.begin()->second);
      expiries_.erase(expiries_.begin());
    }
  }
  // Taken after `expiry_mu_` has been released, so the two locks never nest.
  std::lock_guard lock(progressMu);
  for (const auto& runID : due) progressByRun.erase(runID);
}

void Store::ExpiryLoop() {
  std::unique_lock lock(expiry_mu_);
  while (!stopping_) {
    // Re-check at least every few seconds: the clock may be a test's.
    expiry_cv_.wait_for(lock, std::chrono::seconds(5));
    if (stopping_) break;
    // ExpireDue locks `expiry_mu_` itself, so calling it with the lock held would deadlock.
    lock.unlock();
    try {
      ExpireDue(clock_.Now());
    } catch (...) {
      log::LogUnexpected(log::Logger().With({{"component", "progress"}}), "expire run progress");
    }
    // Locked again before the loop condition reads `stopping_` and before the next wait, which
    // needs the lock held.
    lock.lock();
  }
}

Store& Default() {
  static auto* store = new Store();  // never destroyed: workers may report until exit
  return *store;
}

}  // namespace orvalis::progress
