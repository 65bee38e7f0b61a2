/*
 * Drives single clean-up and purge passes against a scratch store, passing a fixed time instead of
 * starting the worker threads. The fixture inserts rows with raw SQL, so a test can store a time
 * as any text it likes. The tests then compare three things: the outcome the pass returns, the
 * rows left in the tables and the captured log lines.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/app/systemdata/agent_reg_cleanup.h"
#include "cmd/app/systemdata/log_retention.h"
#include "internal/base/time_text.h"
#include "internal/db/db_testing.h"
#include "internal/log/log_capture.h"

namespace orvalis::app::systemdata {
namespace {

using namespace std::chrono;

// 10:00 UTC; ages and cut-offs in the tests are counted back from this instant.
const base::Time kNow = sys_days(year{2026} / 3 / 15) + hours(10);

class Housekeeping : public ::testing::Test {
 protected:
  std::int64_t Count(const std::string& table) {
    // A table name cannot be bound as a parameter, so it is joined into the text; callers pass
    // literals.
    return *store_.pool().Query("SELECT count(*) FROM " + table)->rows[0][0].AsInt();
  }
  void Exec(const std::string& sql, const db::Args& args = {}) {
    auto r = store_.pool().Exec(sql, args);
    // ASSERT_TRUE returns from this helper only: the test is marked failed, but its body runs on.
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }
  void Request(const std::string& id, const std::string& status, const std::string& expires_at) {
    // created_at simply repeats the expiry, since the clean-up looks at status and expires_at
    // alone.
    Exec("INSERT INTO agent_registration_requests (request_id, uuid, name, public_key, status, created_at, expires_at)"
         " VALUES (?, 'u', 'n', 'k', ?, ?, ?)",
         {id, status, expires_at, expires_at});
  }
  // A run queued at `queued_at` with a shell step and a web-task step, each
  // with its exchange, and an event per step.
  std::int64_t Run(const std::string& queued_at) {
    // The counter gives each run its own run_uid, even when several are queued at the same time.
    Exec("INSERT INTO job_runs (run_uid, job_id, queued_at, status) VALUES (?, 1, ?, 'success')",
         {"r" + std::to_string(++runs_), queued_at});
    // Takes the highest id as that of the row just inserted, which relies on ids growing and on
    // nothing else writing to this store.
    std::int64_t run = *store_.pool().Query("SELECT max(id) FROM job_runs")->rows[0][0].AsInt();
    for (const char* table : {"job_run_shell_io", "job_run_webtask_io"}) {
      // Both steps get step_order 0; the purge finds steps by run_id and does not look at their
      // order.
      Exec("INSERT INTO job_run_steps (run_id, step_order, step_name, status) VALUES (?, 0, 's', 'success')", {run});
      std::int64_t step = *store_.pool().Query("SELECT max(id) FROM job_run_steps")->rows[0][0].AsInt();
      // Wrapped in std::string because == on two character pointers would compare addresses, not
      // text.
      if (std::string(table) == "job_run_shell_io") {
        Exec("INSERT INTO job_run_shell_io (step_id, stdout_truncated, stderr_truncated) VALUES (?, 0, 0)", {step});
      } else {
        Exec("INSERT INTO job_run_webtask_io (step_id) VALUES (?)", {step});
      }
      Exec("INSERT INTO job_run_events (run_id, step_id, created_at, kind) VALUES (?, ?, ?, 'step')",
           {run, step, queued_at});
    }
    return run;
  }
  void Activity(const std::string& created_at) {
    Exec("INSERT INTO user_activity (user_id, created_at, action) VALUES (1, ?, 'login')", {created_at});
  }
  static std::string Stored(base::Time t) { return base::FormatStoredTime(t); }

  db::testing::ScratchStore store_;
  int runs_ = 0;
};

// Sets the statuses against ages on both sides of the five-minute grace: 4 minutes past expiry is
// still inside it, 6 is outside. minutes(-60) puts the expiry an hour ahead, so that row must stay
// although its status is already `expired`.
TEST_F(Housekeeping, CleanupRemovesRequestsNobodyCanActOn) {
  struct Case {
    const char* status;
    minutes past_expiry;
    bool removed;
  } cases[] = {
      {"expired", minutes(4), false},  {"expired", minutes(6), true},   {"pending", minutes(4), false},
      {"pending", minutes(6), true},   {"approved", minutes(6), false}, {"denied", minutes(6), false},
      {"consumed", minutes(6), false}, {"expired", minutes(-60), false},
  };
  int n = 0;
  for (const auto& c : cases) Request("q" + std::to_string(n++), c.status, Stored(kNow - c.past_expiry));
  // The same instant written with another offset is judged by its time.
  Request("offset", "expired", "2026-03-15 10:54:00+01:00");  // 6 minutes past, later as text
  log::CaptureLog log;
  auto removed = cleanupOnce(store_.q(), kNow);
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  // Two rows from the table and the offset row: 10:54 at +01:00 is 09:54 UTC, just before the
  // 09:55 limit.
  EXPECT_EQ(*removed, 3);
  // The numbering restarts so that the ids match the cases in the order they were inserted.
  n = 0;
  for (const auto& c : cases) {
    std::string id = "q" + std::to_string(n++);
    auto left = store_.pool().Query("SELECT count(*) FROM agent_registration_requests WHERE request_id = ?", {id});
    EXPECT_EQ(left->rows[0][0].AsInt(), c.removed ? 0 : 1) << c.status << " " << c.past_expiry.count() << " min";
  }
  EXPECT_TRUE(log.Contains("msg=\"agent reg cleanup\" component=agent-reg-cleaner op=cleanup rows=3")) << log.lines()[0];

  // Nothing left to remove: nothing logged.
  log::CaptureLog quiet;
  // The fallback of -1 tells a failed call from a pass that deleted 0 rows.
  EXPECT_EQ(cleanupOnce(store_.q(), kNow).value_or(-1), 0);
  EXPECT_TRUE(quiet.lines().empty());

  // With the table gone the delete fails, which exercises the error path: the caller gets the
  // error and the log gets an ERROR line.
  Exec("DROP TABLE agent_registration_requests");
  log::CaptureLog failed;
  EXPECT_FALSE(cleanupOnce(store_.q(), kNow).has_value());
  EXPECT_TRUE(failed.Contains("level=ERROR msg=\"agent reg cleanup failed\" component=agent-reg-cleaner op=cleanup error="));
}

// One run and one activity row lie on each side of a 30-day period, at 31 and 29 days, so both
// counts must come out as 1.
TEST_F(Housekeeping, PurgeKeepsTheRetentionPeriod) {
  std::int64_t old_run = Run(Stored(kNow - days(31)));
  std::int64_t recent_run = Run(Stored(kNow - days(29)));
  Activity(Stored(kNow - days(31)));
  Activity(Stored(kNow - days(29)));

  // Periods of zero or less must return before any row is touched or any line is logged.
  for (std::int64_t off : {0, -5}) {
    log::CaptureLog quiet;
    auto nothing = purgeOnce(store_.q(), kNow, off);
    EXPECT_FALSE(nothing.ran);
    EXPECT_EQ(Count("job_runs"), 2);
    EXPECT_TRUE(quiet.lines().empty());
  }

  log::CaptureLog log;
  auto out = purgeOnce(store_.q(), kNow, 30);
  EXPECT_EQ(out.runs, 1);
  EXPECT_EQ(out.activity, 1);
  auto left = store_.pool().Query("SELECT id FROM job_runs");
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->rows[0][0].AsInt(), recent_run);
  // The old run's dependants went with it; the other run's stayed.
  for (const char* sql : {"SELECT count(*) FROM job_run_steps WHERE run_id = ?",
                          "SELECT count(*) FROM job_run_events WHERE run_id = ?",
                          "SELECT count(*) FROM job_run_shell_io WHERE step_id IN (SELECT id FROM job_run_steps WHERE run_id = ?)",
                          "SELECT count(*) FROM job_run_webtask_io WHERE step_id IN (SELECT id FROM job_run_steps WHERE run_id = ?)"}) {
    EXPECT_GT(store_.pool().Query(sql, {recent_run})->rows[0][0].AsInt(), 0) << sql;
  }
  // These totals equal what the surviving run owns by itself. A higher one would reveal orphans of
  // the old run, including exchanges that can no longer be reached through a step.
  EXPECT_EQ(Count("job_run_steps"), 2);
  EXPECT_EQ(Count("job_run_events"), 2);
  EXPECT_EQ(Count("job_run_shell_io"), 1);
  EXPECT_EQ(Count("job_run_webtask_io"), 1);
  EXPECT_EQ(Count("user_activity"), 1);
  (void)old_run;
  EXPECT_TRUE(log.Contains("msg=\"purged old job runs\" component=retention-worker count=1 cutoff="));
  EXPECT_TRUE(log.Contains("msg=\"purged old user activity\" component=retention-worker count=1 cutoff="));
}

// Each text is stored both as a run's queued time and as an activity's creation time, so the two
// halves of the purge must judge it alike.
TEST_F(Housekeeping, PurgeJudgesEveryStoredFormByTime) {
  // Cut-off with 30 days: 2026-02-13 10:00 UTC.
  struct Case {
    const char* queued_at;
    bool purged;
  } cases[] = {
      {"2026-02-13 11:30:00+02:00", true},    // 09:30 UTC, though later as text
      {"2026-02-13 09:30:00-02:00", false},   // 11:30 UTC, though earlier as text
      {"2026-02-13T09:59:59Z", true},
      {"2026-02-13 10:00:01", false},         // no offset: UTC
      {"2026-02-12", true},
      {"2026-02-13 09:59:59.999999+00:00", true},
      {"yesterday-ish", false},               // cannot be read: kept
  };
  for (const auto& c : cases) {
    Run(c.queued_at);
    Activity(c.queued_at);
  }
  log::CaptureLog log;
  // Four rows are due, so each loop takes two rounds of 2 and ends on a third that finds nothing.
  auto out = purgeOnce(store_.q(), kNow, 30, 2);  // small batches: several transactions
  EXPECT_EQ(out.runs, 4);
  EXPECT_EQ(out.activity, 4);
  for (const auto& c : cases) {
    // The texts in the table all differ, so matching the stored text picks out the row of this
    // case.
    auto runs = store_.pool().Query("SELECT count(*) FROM job_runs WHERE queued_at = ?", {c.queued_at});
    auto acts = store_.pool().Query("SELECT count(*) FROM user_activity WHERE created_at = ?", {c.queued_at});
    EXPECT_EQ(runs->rows[0][0].AsInt(), c.purged ? 0 : 1) << c.queued_at;
    EXPECT_EQ(acts->rows[0][0].AsInt(), c.purged ? 0 : 1) << c.queued_at;
  }
  // Three of the seven runs stay, with two steps each.
  EXPECT_EQ(Count("job_run_steps"), 6);
  EXPECT_TRUE(log.Contains("level=WARN msg=\"kept job runs whose queued time cannot be read\" component=retention-worker count=1"));
  EXPECT_TRUE(log.Contains("level=WARN msg=\"kept user activity whose creation time cannot be read\" component=retention-worker count=1"));
}

TEST_F(Housekeeping, ActivityIsPurgedWhenTheRunPurgeFails) {
  Run(Stored(kNow - days(40)));
  Activity(Stored(kNow - days(40)));
  // The delete on job_runs is the last one in purgeRuns, so the exchanges, steps and events are
  // already deleted when the trigger aborts. Only a rollback can bring them back.
  Exec("CREATE TRIGGER refuse_run_delete BEFORE DELETE ON job_runs BEGIN SELECT RAISE(ABORT, 'runs are kept'); END");
  log::CaptureLog log;
  auto out = purgeOnce(store_.q(), kNow, 30);
  EXPECT_TRUE(out.runs_failed);
  EXPECT_TRUE(log.Contains("level=ERROR msg=\"failed to purge old job runs\" component=retention-worker error=")) ;
  EXPECT_TRUE(log.Contains("runs are kept"));
  // The batch is one transaction: none of the run's dependants went either.
  EXPECT_EQ(Count("job_runs"), 1);
  EXPECT_EQ(Count("job_run_steps"), 2);
  EXPECT_EQ(Count("job_run_shell_io"), 1);
  EXPECT_EQ(Count("job_run_events"), 2);
  // A failed run purge ends its own loop only; the activity loop still does its work.
  EXPECT_EQ(out.activity, 1);
  EXPECT_EQ(Count("user_activity"), 0);
  EXPECT_TRUE(log.Contains("msg=\"purged old user activity\""));
}

}  // namespace
}  // namespace orvalis::app::systemdata
