#pragma once
// Failure streaks: how many runs of each job failed in a row. The streak
// reaching the alert threshold raises one error notification; the first
// success after a streak raises a recovery notice. Memory only; a process
// starts with no streaks.
//
// RecordJobRunFinished may be called from any thread; jobRunsMu is held
// across the whole call (threshold read, job load, notification), so
// finishing runs pass here one at a time. The notify function must not call
// back into the job runner.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "internal/db/gen.h"
#include "internal/jobrun/hooks.h"

namespace orvalis::jobrun {

class FailureStreaks {
 public:
  // `threshold` answers the current consecutive-failures threshold
  // (notify::GetJobConsecutiveFailuresError in the server).
  FailureStreaks(const db::Query& q, NotifyFunc notify, std::function<std::int64_t()> threshold);

  void RecordJobRunFinished(std::int64_t jobID, const std::string& runID, const std::string& status,
                            const std::string& message);
  // The job's current streak (0 when it has none).
  std::int64_t Streak(std::int64_t jobID) const;

 private:
  const db::Query& q_;
  NotifyFunc notify_;
  std::function<std::int64_t()> threshold_;
  mutable std::mutex jobRunsMu;
  std::map<std::int64_t, std::int64_t> consecutiveFailures;
};

}  // namespace orvalis::jobrun
