/*
 * Deletes old job runs with their dependent rows, then old user activity. Each has a loop that
 * picks a batch of ids, deletes those rows and repeats until a round finds nothing or fails.
 * purgeOnce works out one cut-off for both loops and passes one PurgeOutcome through them to
 * collect counts and failures. A failure ends only the loop it occurs in, and batches committed
 * before it stay deleted. The worker discards the outcome, so its purges report through the log.
 */
#include "cmd/app/systemdata/log_retention.h"

#include <string>
#include <vector>

#include "cmd/app/systemdata/worker.h"
#include "internal/log/log.h"

namespace orvalis::app::systemdata {

namespace {

constexpr auto kFirstPurge = std::chrono::seconds(30);
constexpr auto kPurgeEvery = std::chrono::hours(24);

const log::Logger& Log() {
  static const log::Logger logger = log::Logger().With({{"component", "retention-worker"}});
  return logger;
}

// Works for run and activity rows alike. ID is dereferenced unchecked, so the query behind `rows`
// must select that column.
template <typename Rows>
std::vector<std::int64_t> IDs(const Rows& rows) {
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.emplace_back(*row.ID);
  return ids;
}

// Deletes one batch of runs and everything they own in one transaction.
base::Status purgeRuns(const db::Query& q, const std::vector<std::int64_t>& ids, std::int64_t& deleted) {
  // The exchanges are found through job_run_steps, so they must be deleted while the steps still
  // exist. Returning a failure from any step undoes the whole batch, so no run is left with only
  // part of its rows.
  return q.TransactionHandle([&](const db::Handle& h) -> base::Status {
    db::Cond of_runs = q.JobRunStep.RunID.In(ids);
    // The condition's text goes into the subquery, so its args must travel with it wherever
    // `steps` is used, to keep placeholders and values matched.
    std::string steps = " IN (SELECT " + q.JobRunStep.ID.Sql() + " FROM \"job_run_steps\" WHERE " + of_runs.sql + ")";
    if (auto r = db::jobRunShellIoDo(h, "job_run_shell_io")
                     .Where(db::Cond{q.JobRunShellIo.StepID.Sql() + steps, of_runs.args})
                     .Delete();
        !r) {
      return base::Fail(r.error());
    }
    if (auto r = db::jobRunWebtaskIoDo(h, "job_run_webtask_io")
                     .Where(db::Cond{q.JobRunWebtaskIo.StepID.Sql() + steps, of_runs.args})
                     .Delete();
        !r) {
      return base::Fail(r.error());
    }
    if (auto r = db::jobRunStepDo(h, "job_run_steps").Where(of_runs).Delete(); !r) return base::Fail(r.error());
    if (auto r = db::jobRunEventDo(h, "job_run_events").Where(q.JobRunEvent.RunID.In(ids)).Delete(); !r) {
      return base::Fail(r.error());
    }
    auto runs = db::jobRunDo(h, "job_runs").Where(q.JobRun.ID.In(ids)).Delete();
    if (!runs) return base::Fail(runs.error());
    // Counts runs only, not the steps, exchanges and events deleted with them.
    deleted += *runs;
    return base::Ok();
  });
}

void purgeOldRuns(const db::Query& q, base::Time cutoff, std::size_t batch, PurgeOutcome& out) {
  const auto& r = q.JobRun;
  // No offset is kept, because the previous batch is gone by the next select. With 1,200 old runs
  // and a batch of 500 the rounds take 500, 500 and 200, and a fourth finds none.
  for (;;) {
    // Chosen on a read connection, so the writer holds only the deletes.
    auto old = r.Select({r.ID}).Where(StoredBefore(r.QueuedAt, cutoff)).Order(r.ID).Limit(batch).Find();
    base::Status done;
    if (!old) done = base::Fail(old.error());
    // `done` is tested first because a failed select has no rows to look at.
    if (done && old->empty()) break;
    auto started = std::chrono::steady_clock::now();
    if (done) done = purgeRuns(q, IDs(*old), out.runs);
    // The span covers building the id list and the transaction, not the select; a batch that fails
    // is measured too.
    out.longest_batch = std::max(out.longest_batch, std::chrono::steady_clock::now() - started);
    if (!done) {
      out.runs_failed = true;
      Log().Error("failed to purge old job runs", {{"error", done.error()}});
      break;
    }
  }
  // Also logged after a failure, if earlier batches had deleted runs.
  if (out.runs > 0) Log().Info("purged old job runs", {{"count", out.runs}, {"cutoff", cutoff}});
}

void purgeOldActivity(const db::Query& q, base::Time cutoff, std::size_t batch, PurgeOutcome& out) {
  const auto& a = q.UserActivity;
  for (;;) {
    auto old = a.Select({a.ID}).Where(StoredBefore(a.CreatedAt, cutoff)).Order(a.ID).Limit(batch).Find();
    // Starting at 0 lets an empty select leave by the same exit as a delete that removed nothing.
    // Without that exit the same select would repeat forever.
    base::Result<std::int64_t> deleted = 0;
    if (!old) {
      deleted = base::Fail(old.error());
    } else if (!old->empty()) {
      deleted = a.Where(a.ID.In(IDs(*old))).Delete();
    }
    if (!deleted) {
      out.activity_failed = true;
      Log().Error("failed to purge old user activity", {{"error", deleted.error()}});
      break;
    }
    if (*deleted == 0) break;
    out.activity += *deleted;
  }
  if (out.activity > 0) Log().Info("purged old user activity", {{"count", out.activity}, {"cutoff", cutoff}});
}

// Rows whose time cannot be read are never judged old; say so, since they
// stay for good.
void warnUnreadable(const db::Query& q) {
  // If a count fails, its warning is left out and the purge outcome stays as it is.
  auto runs = q.JobRun.Where(StoredUnreadable(q.JobRun.QueuedAt)).Count();
  auto activity = q.UserActivity.Where(StoredUnreadable(q.UserActivity.CreatedAt)).Count();
  if (runs && *runs > 0) Log().Warn("kept job runs whose queued time cannot be read", {{"count", *runs}});
  if (activity && *activity > 0) {
    Log().Warn("kept user activity whose creation time cannot be read", {{"count", *activity}});
  }
}

}  // namespace

PurgeOutcome purgeOnce(const db::Query& q, base::Time now, std::int64_t days, std::size_t batch) {
  PurgeOutcome out;
  // A period of 0 would put the cut-off at `now` and a negative one in the future, so current rows
  // would be deleted.
  if (days < 1) return out;
  out.ran = true;
  // Calendar days in UTC are 24 hours each.
  base::Time cutoff = now - std::chrono::days(days);
  purgeOldRuns(q, cutoff, batch, out);
  purgeOldActivity(q, cutoff, batch, out);
  warnUnreadable(q);
  return out;
}

void StartLogRetentionWorker(std::function<std::int64_t()> days) {
  Log().Info("starting log retention worker", {{"op", "start"}});
  // `days` is called on the worker thread, so whatever it refers to must stay valid there for the
  // life of the process.
  StartWorker(Log(), "log retention", kFirstPurge, kPurgeEvery,
              [days = std::move(days)] { (void)purgeOnce(db::Q, base::SystemClock().Now(), days()); });
}

}  // namespace orvalis::app::systemdata
