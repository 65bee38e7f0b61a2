#pragma once
// The scheduler loop: the one task that turns stored schedules into queued
// runs. It keeps the next due minute of every enabled job, wakes at the
// soonest one, hands each due job to the job queue as triggered by nobody
// (user 0), warns when a dispatch is later than the miss grace, and re-reads
// the jobs every 30 seconds. It works in UTC minutes.
//
// A job is dispatched at most once per minute: the loop remembers the minute
// of each job's last dispatch across reloads and across restarts of the loop
// after a failure, and never asks for a due minute at or before it.
//
// Start runs the loop on a thread of its own; the Scheduler object must
// outlive it (the destructor stops and joins it). loadJobs, dispatchDue and
// soonest are the loop's steps: only the loop thread calls them, or a test
// while no loop runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/db/gen.h"
#include "internal/log/log.h"
#include "internal/scheduler/schedule.h"

namespace orvalis::scheduler {

// Queues a run of the job (the job queue's EnqueueJobRun): job id and the
// id of the triggering user, always 0 here.
using DispatchFunc = std::function<base::Status(std::int64_t job_id, std::int64_t triggered_by)>;

// A notification the loop raises; it never has an origin.
struct Notice {
  std::string category;  // "job"
  std::string severity;  // "warning" or "error"
  std::string subject;
  base::Json data;
};
// Creates the notification (TryCreateNotification); failures are its own.
using NotifyFunc = std::function<void(const Notice&)>;

struct LoopOptions {
  DispatchFunc dispatch;  // required
  NotifyFunc notify;      // required
  const base::Clock* clock = &base::SystemClock();
  // The zone that schedule instants with the server's offset are read in.
  Zone local = Zone::SystemLocal();
  // Null: the process-wide query set db::Q, read at each reload.
  const db::Query* query = nullptr;
  base::Duration reload_interval = std::chrono::seconds(30);
  // Pause before the loop starts afresh after a failure.
  std::chrono::milliseconds restart_delay = std::chrono::seconds(1);
  // The longest real wait before the clock is read again, so that a jump of
  // the wall clock (or a suspended host) is noticed within that time.
  std::chrono::milliseconds max_wait = std::chrono::seconds(1);
};

// One scheduled job. A zero nextAt means no due minute.
struct jobEntry {
  std::int64_t id = 0;
  std::string name;
  std::string sched;  // the schedule document, re-encoded with sorted keys
  base::Time nextAt{};

  bool operator==(const jobEntry&) const = default;
};
using Entries = std::map<std::int64_t, jobEntry>;

class Scheduler {
 public:
  explicit Scheduler(LoopOptions options);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the loop on its own thread and returns at once; once only. The
  // loop ends when `ctx` ends or the Scheduler is destroyed.
  void Start(const base::Context& ctx);
  // Waits for the loop thread to end (after its context ended).
  void Join();

  // The loop until `ctx` ends; an exception leaves it.
  void runLoop(const base::Context& ctx);
  // The entries of the enabled jobs, with `previous` due minutes kept for
  // unchanged jobs; `previous` itself when the store cannot be read.
  Entries loadJobs(const log::Logger& logger, const Entries& previous);
  // Dispatches every entry due at the current minute and sets its next due
  // minute.
  void dispatchDue(const log::Logger& logger, Entries& entries);
  // The earliest due minute, if any entry has one.
  static std::optional<base::Time> soonest(const Entries& entries);

 private:
  base::Time CurrentMinute() const;
  // NextRunTime from `reference`, or nullopt when the schedule has none.
  std::optional<base::Time> Next(const std::string& sched, base::Time reference) const;
  // Sleeps until the clock reads `wake`; false when `ctx` ended first.
  bool WaitUntil(const base::Context& ctx, base::Time wake) const;
  void RunWithRecovery(const base::Context& ctx);

  LoopOptions options_;
  // Minute of the last dispatch per job; only the loop thread touches it.
  std::map<std::int64_t, base::Time> last_dispatched_;
  base::CancelFunc stop_;
  std::thread thread_;
};

}  // namespace orvalis::scheduler
