/*
 * Drives FailureStreaks with hand-made run results and checks both the count and the notifications
 * that come out. The fixture's tracker reads its threshold from a field, so a test can change it
 * between two runs. Neighbours collects what was sent, and Subjects flattens that to "severity:
 * subject" lines for comparison. Tests that need a fresh or failing tracker build their own beside
 * it.
 */
#include "internal/jobrun/history.h"

#include <gtest/gtest.h>

#include "internal/jobrun/test_fixture.h"

namespace orvalis::jobrun {
namespace {

class Streaks : public ::testing::Test {
 protected:
  std::vector<std::string> Subjects() {
    std::vector<std::string> out;
    for (const auto& n : neighbours_.notifications()) out.push_back(n.severity + ": " + n.subject);
    return out;
  }

  db::testing::ScratchStore store_;
  db::Query& q_ = store_.q();
  testing::Neighbours neighbours_;
  std::int64_t threshold_ = 3;
  // Declared last because its initialiser uses q_ and neighbours_, which must already be
  // constructed. The lambda reads threshold_ at each call and keeps no copy.
  FailureStreaks streaks_{q_, neighbours_.Notifier(), [this] { return threshold_; }};
};

// The streak goes 1, 1, 2, 3, 4 over the five runs. The alert leaves at 3 and the recovery reports
// 4, which is why the two data objects carry different counts.
TEST_F(Streaks, ThresholdReachedOnceThenRecovery) {
  std::int64_t job = testing::AddJob(q_, "etl");
  for (const char* status : {"error", "canceled", "error", "error", "error"}) {
    streaks_.RecordJobRunFinished(job, "r", status, std::string("failed ") + status);
  }
  EXPECT_EQ(streaks_.Streak(job), 4);  // a canceled run neither counts nor breaks the streak
  streaks_.RecordJobRunFinished(job, "r", "success", "completed");
  streaks_.RecordJobRunFinished(job, "r", "success", "completed");  // no streak: nothing to report

  EXPECT_EQ(Subjects(), (std::vector<std::string>{"error: Job 'etl' consecutive failures threshold reached",
                                                   "success: Job 'etl' recovered after failures"}));
  auto sent = neighbours_.notifications();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].category, "job");
  EXPECT_EQ(sent[0].data, (base::Json{{"job_id", job}, {"job_name", "etl"}, {"consecutive_failures", 3},
                                      {"last_message", "failed error"}}));
  EXPECT_EQ(sent[1].data, (base::Json{{"job_id", job}, {"job_name", "etl"}, {"prev_consecutive_failures", 4}}));
  EXPECT_EQ(streaks_.Streak(job), 0);
}

TEST_F(Streaks, ThresholdOffOrPassedRaisesNothingButRecoveryStillDoes) {
  for (std::int64_t off : {0, -1, -3}) {
    SCOPED_TRACE(off);
    // Notifications pile up over the three rounds, so each round remembers where it began and
    // looks only at what came later.
    const std::size_t before = Subjects().size();
    auto since = [&] {
      auto all = Subjects();
      return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    };
    std::int64_t job = testing::AddJob(q_, "etl");
    threshold_ = off;
    // Failures are counted even with alerts off: the streak is 4 when the threshold becomes 2, the
    // next failure makes it 5, and 5 never equals 2.
    for (int i = 0; i < 4; ++i) streaks_.RecordJobRunFinished(job, "r", "error", "x");
    threshold_ = 2;  // lowered below the running streak
    streaks_.RecordJobRunFinished(job, "r", "error", "x");
    EXPECT_TRUE(since().empty());
    streaks_.RecordJobRunFinished(job, "r", "success", "completed");
    EXPECT_EQ(since(), (std::vector<std::string>{"success: Job 'etl' recovered after failures"}));
  }
}

TEST_F(Streaks, NewRunnerStartsFromZero) {
  std::int64_t job = testing::AddJob(q_, "etl");
  for (int i = 0; i < 2; ++i) streaks_.RecordJobRunFinished(job, "r", "error", "x");
  // The new tracker has its own empty map. Had the two earlier failures carried over, its first
  // failure would have been the third and raised the alert too soon.
  FailureStreaks restarted{q_, neighbours_.Notifier(), [this] { return threshold_; }};
  EXPECT_EQ(restarted.Streak(job), 0);
  restarted.RecordJobRunFinished(job, "r", "error", "x");
  restarted.RecordJobRunFinished(job, "r", "error", "x");
  EXPECT_TRUE(Subjects().empty());
  restarted.RecordJobRunFinished(job, "r", "error", "x");
  EXPECT_EQ(Subjects(), (std::vector<std::string>{"error: Job 'etl' consecutive failures threshold reached"}));
}

// With threshold 2, the second failure calls the throwing function and the third does not. The
// success calls it again, and the streak must still drop to 0.
TEST_F(Streaks, FailingNotificationChangesNothing) {
  std::int64_t job = testing::AddJob(q_, "etl");
  int calls = 0;
  FailureStreaks streaks{q_, [&](const Notification&) {
                           ++calls;
                           throw std::runtime_error("notifications down");
                         },
                         [] { return 2; }};
  for (int i = 0; i < 3; ++i) streaks.RecordJobRunFinished(job, "r", "error", "x");
  EXPECT_EQ(streaks.Streak(job), 3);
  streaks.RecordJobRunFinished(job, "r", "success", "completed");
  EXPECT_EQ(streaks.Streak(job), 0);
  EXPECT_EQ(calls, 2);  // the threshold once, the recovery once
}

// No job is added to the store, so the name lookup for 404 finds nothing. Threshold 1 makes the
// first failure alert at once.
TEST_F(Streaks, JobGoneGivesSubjectsWithoutName) {
  threshold_ = 1;
  streaks_.RecordJobRunFinished(404, "r", "error", "job not found");
  streaks_.RecordJobRunFinished(404, "r", "success", "completed");
  EXPECT_EQ(Subjects(), (std::vector<std::string>{"error: Job consecutive failures threshold reached",
                                                   "success: Job recovered after failures"}));
  EXPECT_FALSE(neighbours_.notifications()[0].data.contains("job_name"));
}

}  // namespace
}  // namespace orvalis::jobrun
