/*
 * Runs stored job schedules: a thread sleeps until the soonest due minute or the next reload,
 * refreshes its entries from the database and dispatches what is due. The entries live inside
 * runLoop and are lost when an exception leaves it, while last_dispatched_ belongs to the object
 * and carries the once-per-minute rule over to the fresh loop. On shutdown the context has to end
 * before the thread is joined, or the join would wait on a running loop.
 */
#include "internal/scheduler/loop.h"


#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include <fmt/core.h>

#include "internal/base/duration.h"
#include "internal/base/time_text.h"
#include "internal/notify/alerts.h"

namespace orvalis::scheduler {
namespace {

using std::chrono::minutes;

// Keys sorted, numbers with the digits they were stored with, a null column
// as an empty object.
std::string Canonical(const db::models::Json& doc) { return doc.is_null() ? "{}" : doc.CanonicalText(); }

}  // namespace

Scheduler::Scheduler(LoopOptions options) : options_(std::move(options)) {}

Scheduler::~Scheduler() {
  stop_();
  Join();
}

void Scheduler::Start(const base::Context& ctx) {
  // A child context lets the destructor end the loop even when the caller's `ctx` never ends.
  auto child = base::WithCancel(ctx);
  stop_ = child.cancel;
  thread_ = std::thread([this, loop_ctx = child.ctx] { RunWithRecovery(loop_ctx); });
}

void Scheduler::Join() {
  // The check turns a second Join into a no-op, such as the destructor's after an explicit one;
  // std::thread throws when joined twice.
  if (thread_.joinable()) thread_.join();
}

void Scheduler::RunWithRecovery(const base::Context& ctx) {
  while (!ctx.Done()) {
    try {
      runLoop(ctx);
      return;
    } catch (...) {
      log::Error("scheduler recovered from panic", {{"error", log::CurrentExceptionText()}, {"stack", log::StackText()}});
    }
    if (!base::SleepFor(ctx, options_.restart_delay)) return;
  }
}

void Scheduler::runLoop(const base::Context& ctx) {
  const log::Logger logger = log::Logger().With({{"component", "scheduler"}});
  Entries entries = loadJobs(logger, {});
  base::Time next_reload = options_.clock->Now() + options_.reload_interval;
  for (;;) {
    auto due = soonest(entries);
    base::Time wake = due ? std::min(*due, next_reload) : next_reload;
    if (!WaitUntil(ctx, wake)) {
      logger.Info("scheduler stopped");
      return;
    }
    base::Time now = options_.clock->Now();
    // A wall clock set back must not hold the reload off for that long.
    if (now >= next_reload || next_reload - now > options_.reload_interval) {
      // With a 30 s interval, next_reload at 10:05:30 and the clock set back to 09:00:00, the gap
      // exceeds 30 s, so the jobs are read now and next at 09:00:30. Reloading precedes
      // dispatching, so a job found disabled is not run.
      entries = loadJobs(logger, entries);
      next_reload = now + options_.reload_interval;
    }
    // `due` predates the reload and merely decides whether to call; dispatchDue checks each entry
    // itself. An entry the reload made due is otherwise caught on the next pass, where the wait
    // returns at once.
    if (due && *due <= now) dispatchDue(logger, entries);
  }
}

Entries Scheduler::loadJobs(const log::Logger& logger, const Entries& previous) {
  const db::Query& q = options_.query != nullptr ? *options_.query : db::Q;
  auto rows = q.Job.Select({q.Job.ID, q.Job.Name, q.Job.ScheduleJSON}).Where(q.Job.Enabled.Is(true)).Find();
  if (!rows) {
    logger.Error("load jobs", {{"error", rows.error()}});
    return previous;
  }
  const base::Time now = CurrentMinute();
  // An earlier minute no longer limits anything: max(now, last + 1 min) is now.
  std::erase_if(last_dispatched_, [&](const auto& kv) { return kv.second < now; });

  Entries entries;
  for (const auto& row : *rows) {
    if (!row.ID) continue;
    jobEntry entry{*row.ID, row.Name, Canonical(row.ScheduleJSON), {}};
    // An unchanged entry keeps even an overdue minute: due 10:05 and reloaded at 10:06, it still
    // runs. A renamed or edited job, or one without a due minute, is computed afresh and drops out
    // if its schedule has nothing left.
    if (auto it = previous.find(entry.id); it != previous.end() && it->second.sched == entry.sched &&
                                          it->second.nextAt != base::Time{} && it->second.name == entry.name) {
      entries.emplace(entry.id, it->second);
      continue;
    }
    base::Time reference = now;
    if (auto last = last_dispatched_.find(entry.id); last != last_dispatched_.end()) {
      // Next may return the reference itself, so a job dispatched in 10:05 and reloaded at
      // 10:05:30 must be asked from 10:06.
      reference = std::max(now, last->second + minutes(1));
    }
    auto next = Next(entry.sched, reference);
    if (!next) continue;
    entry.nextAt = *next;
    entries.emplace(entry.id, std::move(entry));
  }
  return entries;
}

void Scheduler::dispatchDue(const log::Logger& logger, Entries& entries) {
  const base::Time now = CurrentMinute();
  for (auto& [id, entry] : entries) {
    // The zero time lies before `now`, so without the first test a finished entry would count as
    // due.
    if (entry.nextAt == base::Time{} || entry.nextAt > now) continue;

    base::Duration grace = notify::GetJobMissGrace();
    if (grace > base::Duration::zero() && now - entry.nextAt > grace) {
      options_.notify(Notice{"job", "warning", fmt::format("Job '{}' missed schedule window", entry.name),
                             base::Json{{"job_id", id},
                                        {"job_name", entry.name},
                                        {"schedule_time", base::FormatRFC3339(entry.nextAt)},
                                        {"now", base::FormatRFC3339(now)},
                                        {"grace", base::FormatDuration(grace)}}});
    }

    // Noted before the call: should it throw, the restarted loop must not
    // dispatch this minute again.
    last_dispatched_[id] = now;
    if (auto queued = options_.dispatch(id, 0); !queued) {
      logger.Error("enqueue job", {{"job_id", id}, {"error", queued.error()}});
      options_.notify(Notice{"job", "error", fmt::format("Job '{}' dispatch failed", entry.name),
                             base::Json{{"job_id", id}, {"job_name", entry.name}, {"error", queued.error().message()}}});
    } else {
      logger.Info("job enqueued", {{"job_id", id}, {"next_at", entry.nextAt}});
    }

    // Counted from `now`, not from the missed minute, so occurrences in between are skipped: a
    // five-minute job due 10:05 but handled at 10:13 goes on at 10:15. This follows a refused
    // dispatch too, so a refusal is not retried.
    entry.nextAt = Next(entry.sched, now + minutes(1)).value_or(base::Time{});
  }
}

std::optional<base::Time> Scheduler::soonest(const Entries& entries) {
  std::optional<base::Time> best;
  for (const auto& [id, entry] : entries) {
    // A zero time would win as the earliest and keep the loop from sleeping.
    if (entry.nextAt == base::Time{}) continue;
    if (!best || entry.nextAt < *best) best = entry.nextAt;
  }
  return best;
}

base::Time Scheduler::CurrentMinute() const { return std::chrono::floor<minutes>(options_.clock->Now()); }

std::optional<base::Time> Scheduler::Next(const std::string& sched, base::Time reference) const {
  ScheduleEnv env{options_.clock, options_.local};
  auto next = NextRunTime(sched, ZonedTime{reference, Zone::Utc()}, env);
  if (!next) return std::nullopt;
  return next->time;
}

bool Scheduler::WaitUntil(const base::Context& ctx, base::Time wake) const {
  for (;;) {
    // Tested before the time, so an ended context wins over a wake time already reached.
    if (ctx.Done()) return false;
    base::Duration left = wake - options_.clock->Now();
    if (left <= base::Duration::zero()) return true;
    auto step = std::min<base::Duration>(left, options_.max_wait);
    if (!base::SleepFor(ctx, std::chrono::duration_cast<base::Context::Clock::duration>(step))) return false;
  }
}

}  // namespace orvalis::scheduler
