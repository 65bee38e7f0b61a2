/*
 * Counts failed runs in a row per job ID and turns two moments, reaching the threshold and the
 * first success afterwards, into notifications. RecordJobRunFinished does the work under
 * jobRunsMu, and Streak reads the same map under the same lock. Notifications leave through
 * SafeNotify, so an exception from the notify function is logged and the count still moves on.
 */
#include "internal/jobrun/history.h"

#include <fmt/core.h>

#include "internal/log/log.h"

namespace orvalis::jobrun {

namespace {
// A failing notification must not change the streak or reach the worker.
void SafeNotify(const NotifyFunc& notify, const Notification& n) {
  try {
    notify(n);
  } catch (...) {
    log::LogUnexpected(log::Logger().With({{"component", "jobqueue"}}), "job streak notification");
  }
}
}  // namespace

// Keeps a reference to q, which must outlive this object.
FailureStreaks::FailureStreaks(const db::Query& q, NotifyFunc notify, std::function<std::int64_t()> threshold)
    : q_(q), notify_(std::move(notify)), threshold_(std::move(threshold)) {}

std::int64_t FailureStreaks::Streak(std::int64_t jobID) const {
  std::lock_guard lock(jobRunsMu);
  auto it = consecutiveFailures.find(jobID);
  return it == consecutiveFailures.end() ? 0 : it->second;
}

void FailureStreaks::RecordJobRunFinished(std::int64_t jobID, const std::string&, const std::string& status,
                                          const std::string& message) {
  std::lock_guard lock(jobRunsMu);
  auto it = consecutiveFailures.find(jobID);
  std::int64_t prev = it == consecutiveFailures.end() ? 0 : it->second;
  // Called only once a notification is due, so other finished runs cost no job read. Without a
  // name the general subject stays and job_name is left out.
  auto jobName = [&]() -> std::optional<std::string> {
    auto job = q_.Job.Where(q_.Job.ID.Eq(jobID)).Select({q_.Job.Name}).First();
    if (!job) return std::nullopt;
    return job->Name;
  };
  if (status == "error") {
    std::int64_t streak = prev + 1;
    consecutiveFailures[jobID] = streak;
    std::int64_t threshold = threshold_ ? threshold_() : 0;
    // Equality gives one alert per streak: with threshold 3 the third failure notifies and the
    // fourth does not. A threshold lowered below the current streak stays silent until a success
    // resets the count.
    if (threshold <= 0 || streak != threshold || !notify_) return;
    Notification n{"job", "error", "Job consecutive failures threshold reached",
                   {{"job_id", jobID}, {"consecutive_failures", streak}, {"last_message", message}}};
    if (auto name = jobName()) {
      n.data["job_name"] = *name;
      n.subject = fmt::format("Job '{}' consecutive failures threshold reached", *name);
    }
    SafeNotify(notify_, n);
  } else if (status == "success") {
    // The threshold plays no part here: a single failure followed by a success already reports a
    // recovery.
    if (prev > 0 && notify_) {
      Notification n{"job", "success", "Job recovered after failures",
                     {{"job_id", jobID}, {"prev_consecutive_failures", prev}}};
      if (auto name = jobName()) {
        n.data["job_name"] = *name;
        n.subject = fmt::format("Job '{}' recovered after failures", *name);
      }
      SafeNotify(notify_, n);
    }
    consecutiveFailures[jobID] = 0;
  }
}

}  // namespace orvalis::jobrun
