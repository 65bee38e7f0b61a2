/*
 * Exercises the scheduler against a scratch database, a fake clock and recorded dispatch and
 * notify calls. Some tests call loadJobs and dispatchDue by hand and move the clock between the
 * steps, which needs no thread. Others start the real loop and wait in real time until the
 * recorded calls or the captured log show what it did. There the fixture's callbacks run on the
 * loop thread, so the recordings are read through locked copies, and the clock is set before Start
 * to fix the first minute the loop sees.
 */
#include "internal/scheduler/loop.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/time_text.h"
#include "internal/db/db_testing.h"
#include "internal/log/log_capture.h"
#include "internal/notify/alerts.h"

namespace orvalis::scheduler {
namespace {

using std::chrono::minutes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

base::Time T(std::string_view rfc3339) {
  // A malformed literal marks the test as failed but still returns the zero time, which the
  // scheduler reads as no due minute.
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(base::Time{});
}

// The recurring schedules start on a whole hour well before the tests' clock, so the five-minute
// rule falls on 10:05 and 10:10 and the two-minute cron on 10:06.
constexpr const char* kEveryMinute =
    R"({"kind":"recurring","mode":"cron","startAt":"2025-01-01T00:00:00Z","cron":"* * * * *"})";
constexpr const char* kEveryFive =
    R"({"kind":"recurring","startAt":"2025-01-01T00:00:00Z","rule":{"freq":"minute","interval":5}})";
constexpr const char* kEveryTwo =
    R"({"kind":"recurring","mode":"cron","startAt":"2025-01-01T00:00:00Z","cron":"*/2 * * * *"})";
std::string SingleAt(std::string_view at) { return fmt::format(R"({{"kind":"single","runAt":"{}"}})", at); }

// One recorded call. `minute` is the fake clock's minute at the time of the call, not the minute
// the job was due, so a late run shows when it really happened.
struct Dispatch {
  std::int64_t job_id;
  std::int64_t triggered_by;
  base::Time minute;
  bool operator==(const Dispatch&) const = default;
};

class LoopTest : public ::testing::Test {
 protected:
  // Half a minute into 10:04, so that rounding down to the minute matters from the first load.
  LoopTest() : clock_(T("2025-03-10T10:04:30Z")), store_(&clock_) {}
  // The miss grace lives outside the fixture, so a test that changes it would otherwise affect
  // those run after it in the same process.
  ~LoopTest() override { notify::SetJobMissGrace(minutes(2)); }

  LoopOptions Options() {
    LoopOptions o;
    o.clock = &clock_;
    o.local = Zone::Utc();
    o.query = &store_.q();
    // A real wait of at most 1 ms between readings lets the loop notice a jump of the fake clock
    // almost at once, however much fake time is left.
    o.max_wait = std::chrono::milliseconds(1);
    o.restart_delay = std::chrono::milliseconds(1);
    o.dispatch = [this](std::int64_t id, std::int64_t by) -> base::Status {
      std::lock_guard lock(mu_);
      // Recorded before the call can throw or be refused, so failed attempts count in dispatches_
      // too.
      dispatches_.push_back({id, by, std::chrono::floor<minutes>(clock_.Now())});
      if (throw_next_) {
        // Cleared before throwing, so that just one call fails and the restarted loop can dispatch
        // normally.
        throw_next_ = false;
        throw std::runtime_error("queue exploded");
      }
      if (!refusal_.empty()) return base::Fail(refusal_);
      return base::Ok();
    };
    o.notify = [this](const Notice& n) {
      std::lock_guard lock(mu_);
      notices_.push_back(n);
    };
    return o;
  }

  std::int64_t AddJob(std::string name, const std::string& sched, bool enabled = true) {
    db::models::Job j;
    j.Name = std::move(name);
    j.ActionID = 1;
    j.TargetKind = "database";
    auto doc = base::ParseJson(sched);
    EXPECT_TRUE(doc) << sched;
    j.ScheduleJSON = doc.value_or(base::Json{});
    j.Enabled = enabled;
    auto n = store_.q().Job.Create(j);
    EXPECT_TRUE(n) << n.error().message();
    return j.ID.value_or(0);
  }
  void Exec(const std::string& sql) {
    auto r = store_.pool().Exec(sql);
    ASSERT_TRUE(r) << r.error().message();
  }

  std::vector<Dispatch> dispatches() {
    // A copy is taken under the lock, since the loop thread may append while the test compares.
    std::lock_guard lock(mu_);
    return dispatches_;
  }
  std::vector<Notice> notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }
  // Waits (in real time, generously) for something the loop thread does.
  template <typename Pred>
  bool Eventually(Pred pred) {
    // 5000 tries with 2 ms between them allow at least 10 seconds, but a condition that holds
    // early returns at once. The call after the loop catches a change during the final sleep.
    for (int i = 0; i < 5000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
  }

  // Declared before store_, which is built with its address.
  base::FakeClock clock_;
  db::testing::ScratchStore store_;
  log::Logger logger_;
  std::mutex mu_;
  std::vector<Dispatch> dispatches_;
  std::vector<Notice> notices_;
  // Together with refusal_ this steers the dispatch callback. Tests set both without the lock, so
  // they must do it while no loop thread runs.
  bool throw_next_ = false;
  std::string refusal_;
};

// Of six jobs two have a run ahead at 10:04:30. The past single, the manual and the incomplete
// recurring one yield no next time and are left out without failing the load; the disabled one is
// filtered by the query.
TEST_F(LoopTest, LoadKeepsEnabledJobsWithANextRun) {
  auto five = AddJob("five", kEveryFive);
  auto single = AddJob("single", SingleAt("2025-03-10T10:07:00Z"));
  AddJob("past single", SingleAt("2025-03-10T10:00:00Z"));
  AddJob("manual", R"({"kind":"manual"})");
  AddJob("broken", R"({"kind":"recurring"})");
  AddJob("disabled", kEveryFive, false);

  Scheduler s(Options());
  Entries entries = s.loadJobs(logger_, {});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.at(five).nextAt, T("2025-03-10T10:05:00Z"));
  EXPECT_EQ(entries.at(five).name, "five");
  EXPECT_EQ(entries.at(five).sched, base::DumpJson(*base::ParseJson(kEveryFive)));
  EXPECT_EQ(entries.at(single).nextAt, T("2025-03-10T10:07:00Z"));
  EXPECT_EQ(Scheduler::soonest(entries), T("2025-03-10T10:05:00Z"));
  EXPECT_EQ(Scheduler::soonest({}), std::nullopt);
}

TEST_F(LoopTest, DueJobsAreDispatchedOncePerDueMinute) {
  auto five = AddJob("five", kEveryFive);
  auto single = AddJob("single", SingleAt("2025-03-10T10:05:00Z"));
  Scheduler s(Options());
  Entries entries = s.loadJobs(logger_, {});

  // 10:04:59 still rounds down to 10:04, one minute short of the due time.
  clock_.Set(T("2025-03-10T10:04:59Z"));
  s.dispatchDue(logger_, entries);
  EXPECT_THAT(dispatches(), IsEmpty());

  clock_.Set(T("2025-03-10T10:05:00Z"));
  s.dispatchDue(logger_, entries);
  const base::Time m5 = T("2025-03-10T10:05:00Z");
  EXPECT_THAT(dispatches(), ElementsAre(Dispatch{five, 0, m5}, Dispatch{single, 0, m5}));
  EXPECT_EQ(entries.at(five).nextAt, T("2025-03-10T10:10:00Z"));
  // A spent single run stays in the map with a zero due minute until the next load drops it.
  EXPECT_EQ(entries.at(single).nextAt, base::Time{});

  // Within the same minute: a reload, an edit that forces a fresh due
  // minute, and a loop that starts afresh all leave the minute done.
  clock_.Set(T("2025-03-10T10:05:30Z"));
  entries = s.loadJobs(logger_, entries);
  EXPECT_FALSE(entries.contains(single));
  // A new name stops loadJobs from keeping the old entry. The fresh computation starts at 10:06, a
  // minute past the last dispatch, and gives 10:10.
  Exec("UPDATE jobs SET name = 'five renamed' WHERE id = " + std::to_string(five));
  entries = s.loadJobs(logger_, entries);
  EXPECT_EQ(entries.at(five).nextAt, T("2025-03-10T10:10:00Z"));
  // Empty previous entries stand in for a restarted loop; what prevents a second 10:05 run is the
  // scheduler's own memory of the dispatch.
  entries = s.loadJobs(logger_, {});
  EXPECT_EQ(entries.at(five).nextAt, T("2025-03-10T10:10:00Z"));
  EXPECT_FALSE(entries.contains(single));
  s.dispatchDue(logger_, entries);
  EXPECT_EQ(dispatches().size(), 2u);

  clock_.Set(T("2025-03-10T10:10:00Z"));
  s.dispatchDue(logger_, entries);
  EXPECT_EQ(dispatches().back(), (Dispatch{five, 0, T("2025-03-10T10:10:00Z")}));
  EXPECT_EQ(dispatches().size(), 3u);
  EXPECT_THAT(notices(), IsEmpty());
}

TEST_F(LoopTest, LateDispatchWarnsPastTheMissGrace) {
  // Lateness is measured in whole minutes and must exceed the grace: handled at 10:07:59, a 10:05
  // run counts as 2 minutes late and passes, while at 10:13:20 it counts as 8 and warns.
  struct Case {
    const char* name;
    const char* handled_at;
    base::Duration grace;
    bool warns;
  } cases[] = {
      {"eight minutes late", "2025-03-10T10:13:20Z", minutes(2), true},
      {"exactly the grace", "2025-03-10T10:07:59Z", minutes(2), false},
      {"within the grace", "2025-03-10T10:06:00Z", minutes(2), false},
      {"grace zero switches it off", "2025-03-10T10:13:00Z", base::Duration::zero(), false},
      {"negative grace switches it off", "2025-03-10T10:13:00Z", -minutes(1), false},
  };
  auto five = AddJob("five", kEveryFive);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    notices_.clear();
    dispatches_.clear();
    notify::SetJobMissGrace(c.grace);
    clock_.Set(T("2025-03-10T10:04:30Z"));
    // A new Scheduler per case forgets earlier dispatches. With a shared one, the dispatch
    // remembered at 10:13 would push the next search to 10:14 although the clock is back at
    // 10:04:30, and the second case would find nothing due.
    Scheduler s(Options());
    Entries entries = s.loadJobs(logger_, {});

    clock_.Set(T(c.handled_at));
    s.dispatchDue(logger_, entries);
    ASSERT_EQ(dispatches().size(), 1u);  // still dispatched, once
    ASSERT_EQ(notices().size(), c.warns ? 1u : 0u);
    if (c.warns) {
      const Notice n = notices()[0];
      EXPECT_EQ(n.category, "job");
      EXPECT_EQ(n.severity, "warning");
      EXPECT_EQ(n.subject, "Job 'five' missed schedule window");
      EXPECT_EQ(n.data, (base::Json{{"job_id", five},
                                    {"job_name", "five"},
                                    {"schedule_time", "2025-03-10T10:05:00Z"},
                                    {"now", "2025-03-10T10:13:00Z"},
                                    {"grace", "2m0s"}}));
      // The 10:10 occurrence is not made up.
      EXPECT_EQ(entries.at(five).nextAt, T("2025-03-10T10:15:00Z"));
    }
  }
}

TEST_F(LoopTest, RefusedDispatchIsLoggedAndNotifiedAndTheJobGoesOn) {
  auto five = AddJob("five", kEveryFive);
  // A refusal costs that one occurrence: the due minute moves on to 10:10 just as after a success.
  refusal_ = "job already queued or running";
  log::CaptureLog capture(log::Level::kInfo);
  Scheduler s(Options());
  Entries entries = s.loadJobs(logger_, {});
  clock_.Set(T("2025-03-10T10:05:00Z"));
  s.dispatchDue(logger_, entries);

  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0].severity, "error");
  EXPECT_EQ(notices()[0].subject, "Job 'five' dispatch failed");
  EXPECT_EQ(notices()[0].data,
            (base::Json{{"job_id", five}, {"job_name", "five"}, {"error", "job already queued or running"}}));
  EXPECT_TRUE(capture.Contains("msg=\"enqueue job\""));
  EXPECT_EQ(entries.at(five).nextAt, T("2025-03-10T10:10:00Z"));

  refusal_.clear();
  clock_.Set(T("2025-03-10T10:10:00Z"));
  s.dispatchDue(logger_, entries);
  EXPECT_TRUE(capture.Contains("msg=\"job enqueued\""));
  EXPECT_EQ(notices().size(), 1u);
}

// Five jobs due at 10:05 meet a reload at 10:06:10. The unchanged one keeps its overdue minute.
// The edited one is computed from 10:06, which the two-minute cron matches; the renamed one starts
// from the same minute, gets 10:10 and so gives up its 10:05 run. Two leave and one arrives, so 4
// remain.
TEST_F(LoopTest, ReloadPicksUpEditedNewDisabledAndDeletedJobs) {
  auto kept = AddJob("kept", kEveryFive);
  auto edited = AddJob("edited", kEveryFive);
  auto renamed = AddJob("renamed", kEveryFive);
  auto disabled = AddJob("disabled", kEveryFive);
  auto deleted = AddJob("deleted", kEveryFive);
  Scheduler s(Options());
  Entries entries = s.loadJobs(logger_, {});
  ASSERT_EQ(entries.size(), 5u);

  // The 10:05 timer has not been handled yet when the reload comes at 10:06.
  clock_.Set(T("2025-03-10T10:06:10Z"));
  Exec(fmt::format("UPDATE jobs SET schedule_json = '{}' WHERE id = {}", kEveryTwo, edited));
  Exec(fmt::format("UPDATE jobs SET name = 'new name' WHERE id = {}", renamed));
  Exec(fmt::format("UPDATE jobs SET enabled = 0 WHERE id = {}", disabled));
  Exec(fmt::format("DELETE FROM jobs WHERE id = {}", deleted));
  auto added = AddJob("added", SingleAt("2025-03-10T10:30:00Z"));
  entries = s.loadJobs(logger_, entries);

  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries.at(kept).nextAt, T("2025-03-10T10:05:00Z"));  // survives the reload
  EXPECT_EQ(entries.at(edited).nextAt, T("2025-03-10T10:06:00Z"));
  EXPECT_EQ(entries.at(renamed).nextAt, T("2025-03-10T10:10:00Z"));
  EXPECT_EQ(entries.at(renamed).name, "new name");
  EXPECT_EQ(entries.at(added).nextAt, T("2025-03-10T10:30:00Z"));

  s.dispatchDue(logger_, entries);
  const base::Time m6 = T("2025-03-10T10:06:00Z");
  EXPECT_THAT(dispatches(), ElementsAre(Dispatch{kept, 0, m6}, Dispatch{edited, 0, m6}));
}

TEST_F(LoopTest, FailingReloadKeepsTheLoadedJobs) {
  auto five = AddJob("five", kEveryFive);
  Scheduler s(Options());
  Entries entries = s.loadJobs(logger_, {});
  // Taking the table away makes the query itself fail, which loadJobs must not confuse with a
  // result without jobs.
  Exec("ALTER TABLE jobs RENAME TO jobs_gone");
  log::CaptureLog capture(log::Level::kError);
  Entries reloaded = s.loadJobs(log::Logger().With({{"component", "scheduler"}}), entries);
  EXPECT_EQ(reloaded, entries);
  EXPECT_TRUE(capture.Contains("msg=\"load jobs\""));
  EXPECT_TRUE(capture.Contains("component=scheduler"));

  clock_.Set(T("2025-03-10T10:05:00Z"));
  s.dispatchDue(logger_, reloaded);
  EXPECT_THAT(dispatches(), ElementsAre(Dispatch{five, 0, T("2025-03-10T10:05:00Z")}));
}

TEST_F(LoopTest, LoopThreadDispatchesPicksUpNewJobsAndStops) {
  auto every = AddJob("every", kEveryMinute);
  log::CaptureLog capture(log::Level::kInfo);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Scheduler s(Options());
  // Set before the loop starts: a loop that loads at 10:04:30 runs the
  // every-minute job in minute 10:04 already.
  clock_.Set(T("2025-03-10T10:05:00Z"));
  s.Start(ctx);
  // A first dispatch proves the first load is over, so `added` can enter the loop only through a
  // reload.
  ASSERT_TRUE(Eventually([&] { return dispatches().size() == 1; }));

  auto added = AddJob("added", SingleAt("2025-03-10T10:07:00Z"));
  // The loop loaded at 10:05:00 and so reloads from 10:05:30 on. It may miss 10:05:40, as the next
  // line moves the clock again; at 10:07:00 the reload is then still due and comes before the
  // dispatch, so `added` is found either way.
  clock_.Set(T("2025-03-10T10:05:40Z"));  // a reload is due
  clock_.Set(T("2025-03-10T10:07:00Z"));
  ASSERT_TRUE(Eventually([&] {
    for (const auto& d : dispatches()) {
      if (d.job_id == added) return true;
    }
    return false;
  }));
  EXPECT_EQ(dispatches().front(), (Dispatch{every, 0, T("2025-03-10T10:05:00Z")}));

  cancel();
  // Joined before the log is checked, so the loop's final line has been written and no further
  // dispatch can come.
  s.Join();
  EXPECT_TRUE(capture.Contains("msg=\"scheduler stopped\""));
  // However the loop saw the clock move, no job ran twice in one minute.
  auto all = dispatches();
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      EXPECT_FALSE(all[i].job_id == all[j].job_id && all[i].minute == all[j].minute);
    }
  }
}

TEST_F(LoopTest, ScheduleWithANumberBeyondDoublesLeavesOtherJobsRunning) {
  auto every = AddJob("every", kEveryMinute);
  auto odd = AddJob("odd", kEveryFive);
  // 1e400 is beyond the double range, which ends near 1.8e308. It is written by SQL because AddJob
  // parses the document first. With a usable interval the job would be due at 10:05 like the other
  // one; here it must drop out alone.
  Exec(fmt::format(R"(UPDATE jobs SET schedule_json = '{{"kind":"recurring","startAt":"2025-01-01T00:00:00Z",)"
                   R"("rule":{{"freq":"minute","interval":1e400}}}}' WHERE id = {})",
                   odd));
  Scheduler s(Options());
  clock_.Set(T("2025-03-10T10:05:00Z"));  // before the first load, as above
  s.Start(base::Context::Background());
  ASSERT_TRUE(Eventually([&] { return !dispatches().empty(); }));
  EXPECT_THAT(dispatches(), ElementsAre(Dispatch{every, 0, T("2025-03-10T10:05:00Z")}));
}

TEST_F(LoopTest, ScheduleTextKeepsTheDigitsItWasStoredWith) {
  auto job = AddJob("five", kEveryFive);
  Exec(fmt::format(R"(UPDATE jobs SET schedule_json = '{{ "startAt": "2025-01-01T00:00:00Z", "kind": "recurring", )"
                   R"("rule": {{"interval": 5, "freq": "minute", "weight": 1.10}} }}' WHERE id = {})",
                   job));
  Scheduler s(Options());
  Entries entries = s.loadJobs(logger_, {});
  ASSERT_TRUE(entries.contains(job));
  // `1.10` keeps its last zero, while spaces go and keys are sorted at both levels. loadJobs
  // compares this text to tell whether a schedule changed, so an unstable form would discard due
  // minutes needlessly.
  EXPECT_EQ(entries.at(job).sched,
            R"({"kind":"recurring","rule":{"freq":"minute","interval":5,"weight":1.10},"startAt":"2025-01-01T00:00:00Z"})");
}

TEST_F(LoopTest, LoopRecoversFromAnExceptionWithoutRepeatingTheMinute) {
  auto every = AddJob("every", kEveryMinute);
  throw_next_ = true;
  log::CaptureLog capture(log::Level::kError);
  Scheduler s(Options());
  clock_.Set(T("2025-03-10T10:05:00Z"));  // before the first load, as above
  s.Start(base::Context::Background());
  ASSERT_TRUE(Eventually([&] { return capture.Contains("scheduler recovered from panic"); }));
  std::string line;
  for (const auto& l : capture.lines()) {
    if (l.find("recovered") != std::string::npos) line = l;
  }
  EXPECT_THAT(line, HasSubstr("level=ERROR"));
  EXPECT_THAT(line, HasSubstr("error=\"queue exploded\""));
  EXPECT_THAT(line, HasSubstr("stack="));
  // The recovery message is logged outside runLoop, whose own logger carries the component field.
  EXPECT_THAT(line, Not(HasSubstr("component=")));

  // The fresh loop does not dispatch 10:05 again; it goes on at 10:06.
  clock_.Set(T("2025-03-10T10:05:30Z"));
  // With 1 ms pauses, 50 ms leaves the restarted loop time for many clock readings, in which a
  // repeated 10:05 run would show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  clock_.Set(T("2025-03-10T10:06:00Z"));
  ASSERT_TRUE(Eventually([&] { return dispatches().size() == 2; }));
  EXPECT_THAT(dispatches(), ElementsAre(Dispatch{every, 0, T("2025-03-10T10:05:00Z")},
                                        Dispatch{every, 0, T("2025-03-10T10:06:00Z")}));
  // The destructor stops the loop although its context never ends.
}

}  // namespace
}  // namespace orvalis::scheduler
