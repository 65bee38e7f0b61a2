#pragma once
// The run recorder: turns the progress reports into rows of the store (one
// job_runs row per run, one job_run_steps row per step, job_run_events rows
// for step and run milestones). It never fails towards the progress store:
// every failed write is logged.
//
// Each report's writes are one transaction on the store's writer, so a
// report is stored whole or not at all. A report the store refuses (disk
// full, a read-only or locked file) is held, with every later report of the
// same run behind it, and written in order once the store takes writes
// again: a run that finished meanwhile does not stay "running".
//
// Reports for one run arrive from one thread at a time; reports of different
// runs may arrive at once. runIdxMu guards only the two id caches, for one
// map operation each; heldMu guards the held reports; no lock is held during
// a store call.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/db/gen.h"
#include "internal/progress/progress.h"

namespace orvalis::jobrun {

// What PersistRunQueued answers when the run identifier is already stored
// (another run's row): the caller draws a new identifier.
inline constexpr std::string_view kRunUIDTaken = "run identifier already in use";

class RunRecorder : public progress::Recorder {
 public:
  // `q` (db::Q in the server) and `clock` must outlive the recorder.
  RunRecorder(db::Query& q, base::Clock& clock);
  // Stops retrying; reports still held are dropped (and logged).
  ~RunRecorder();
  RunRecorder(const RunRecorder&) = delete;
  RunRecorder& operator=(const RunRecorder&) = delete;

  // Writes the queued row of a new run and caches its id. A stored row with
  // the same identifier is never taken over: that fails with kRunUIDTaken.
  // `job`, when given, is the job as the caller just loaded it: its
  // snapshot columns are taken from it instead of loading it again on the
  // store's writer.
  base::Status PersistRunQueued(std::int64_t jobID, const std::string& runUID, std::int64_t triggeredBy,
                                const std::string& triggerSource, const db::models::Job* job = nullptr);

  void RLOnRunQueued(std::int64_t jobID, const std::string& runUID, std::int64_t triggeredBy,
                     const std::string& triggerSource) override;
  void RLOnRunStarted(std::int64_t jobID, const std::string& runUID) override;
  void RLOnStepStarted(std::int64_t jobID, const std::string& runUID, int stepIndex,
                       const std::string& stepName) override;
  void RLOnStepFinished(std::int64_t jobID, const std::string& runUID, int stepIndex, const std::string& stepName,
                        const std::string& status, const std::string& message,
                        const std::optional<base::Json>& fields) override;
  void RLOnRunFinished(std::int64_t jobID, const std::string& runUID, const std::string& status,
                       const std::string& message) override;

  // Returns once every report made so far is stored or held. Reports are
  // written behind the caller's back; a run's finish waits for its own.
  void Flush();

  // Cache entries held (runs, steps); a finished run leaves none behind.
  std::pair<std::size_t, std::size_t> CacheSizes() const;
  // Reports waiting for the store to take writes again.
  std::size_t HeldReports() const;
  // How long the retries wait between attempts (first, then doubling up to last).
  void SetRetryPause(base::Duration first, base::Duration last);

 private:
  // One report's writes on the transaction's handle; fails only when the
  // store refused them (they are then held and written again later).
  using Report = std::function<base::Status(const db::Handle&)>;
  // A report queued on the store's writer and not answered yet.
  struct Posted {
    std::string runUID;
    std::uint64_t seq = 0;
    Report report;
    bool held = false;  // held by its own body: the answer must not hold it again
  };
  // Queues the report behind the run's earlier ones; `wait` returns only
  // once every report of the run queued so far is stored or held.
  void record(const std::string& runUID, Report report, bool wait = false);
  base::Status writePosted(Posted& posted, const db::Handle& h);
  void settle(Posted& posted, const base::Status& stored);
  // Keeps a report in the run's held ones, in report order; true for the
  // first report of an outage. Call with heldMu held.
  bool holdLocked(const std::string& runUID, std::uint64_t seq, Report report);
  void logHeld(const std::string& runUID, const base::Error& why);
  base::Status retryOne(const std::string& runUID, std::uint64_t seq, const Report& report, bool& skipped);
  void retryHeld();
  base::Status persistRunQueued(const db::Handle& h, std::int64_t jobID, const std::string& runUID,
                                std::int64_t triggeredBy, const std::string& triggerSource,
                                const db::models::Job* loaded = nullptr);
  void cacheRunID(const std::string& runUID, std::int64_t id);
  std::optional<std::int64_t> getCachedRunID(const std::string& runUID) const;
  void cacheStepID(const std::string& runUID, int stepIndex, std::int64_t id);
  std::optional<std::int64_t> getCachedStepID(const std::string& runUID, int stepIndex) const;
  void evictRun(const std::string& runUID);
  base::Result<std::int64_t> lookupRunID(const db::Handle& h, const std::string& runUID) const;
  base::Status insertEvent(const db::Handle& h, std::int64_t runID, std::optional<std::int64_t> stepID,
                           std::optional<std::string> message, base::Time now, const std::string& runUID);

  db::Query& q_;
  base::Clock& clock_;
  mutable std::mutex runIdxMu;
  std::map<std::string, std::int64_t> runUIDToID;
  std::map<std::string, std::int64_t> stepKeyToID;  // "<run uid>|<step index>"

  mutable std::mutex heldMu;
  std::condition_variable heldCv;
  std::map<std::string, std::map<std::uint64_t, Report>> held;  // by run, then report order
  std::uint64_t next_seq_ = 0;                              // report order across runs
  // Reports on the writer, by run, and the threads waiting for a run's to
  // settle: only the run's own waiters are woken, not every waiting worker.
  struct PostedRun {
    int reports = 0;
    std::vector<std::condition_variable*> waiters;
  };
  std::map<std::string, PostedRun> posted_;
  int flushing_ = 0;  // threads in Flush, woken when any run settles
  std::condition_variable flushedCv;
  base::Duration retry_first_ = std::chrono::milliseconds(200);
  base::Duration retry_last_ = std::chrono::seconds(5);
  bool stopping_ = false;
  std::thread retrier_;  // started with the first held report
};

// Finishes the runs a stopped process left queued or running, and their
// unfinished steps, as "error" with "server restarted". Called once at
// start-up before the job runner starts; answers how many runs it closed.
base::Result<std::int64_t> FinishOrphanedRuns(db::Query& q, base::Clock& clock);

}  // namespace orvalis::jobrun
