/*
 * Removes stale registration requests with one conditional delete and hands that pass to the
 * shared worker loop. The pass takes its query set and time as arguments, so it can also be called
 * directly with a chosen time.
 */
#include "cmd/app/systemdata/agent_reg_cleanup.h"

#include <chrono>

#include "cmd/app/systemdata/worker.h"
#include "internal/log/log.h"

namespace orvalis::app::systemdata {

namespace {

constexpr auto kFirstCleanup = std::chrono::seconds(15);
constexpr auto kCleanupEvery = std::chrono::hours(1);
// An agent polling just at its expiry still learns "expired" before its
// request goes.
constexpr auto kGrace = std::chrono::minutes(5);

const log::Logger& Log() {
  static const log::Logger logger = log::Logger().With({{"component", "agent-reg-cleaner"}});
  return logger;
}

}  // namespace

base::Result<std::int64_t> cleanupOnce(const db::Query& q, base::Time now) {
  const auto& r = q.AgentRegistrationRequest;
  // The status filter keeps approved, denied and consumed rows whatever their age. With `now` at
  // 10:00 the limit is 09:55, and the comparison is strict, so a row that expires at exactly 09:55
  // waits for a later pass.
  auto deleted = r.Where(r.Status.In({"expired", "pending"}), StoredBefore(r.ExpiresAt, now - kGrace)).Delete();
  if (!deleted) {
    Log().Error("agent reg cleanup failed", {{"op", "cleanup"}, {"error", deleted.error()}});
    return base::Fail(deleted.error());
  }
  if (*deleted > 0) Log().Info("agent reg cleanup", {{"op", "cleanup"}, {"rows", *deleted}});
  return *deleted;
}

void StartAgentRegistrationCleanup() {
  Log().Info("starting agent registration cleanup", {{"op", "start"}});
  // The result is dropped because cleanupOnce has already logged any failure; the next pass tries
  // again.
  StartWorker(Log(), "agent registration cleanup", kFirstCleanup, kCleanupEvery,
              [] { (void)cleanupOnce(db::Q, base::SystemClock().Now()); });
}

}  // namespace orvalis::app::systemdata
