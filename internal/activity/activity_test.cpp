/*
 * Runs the recorder and the reads against a scratch store whose clock is fixed at kStart. Writes
 * are checked through raw SQL, which can tell NULL from empty text, and reads through the query
 * set. The failure test opens a second store over a layer that can be told to refuse writes, and
 * captures the log while it does.
 */
#include "internal/activity/activity.h"

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/time_text.h"
#include "internal/db/db_testing.h"
#include "internal/db/failing_vfs.h"
#include "internal/log/log_capture.h"

namespace orvalis::activity {
namespace {

using testing::HasSubstr;

const base::Time kStart = *base::ParseRFC3339("2026-03-01T10:00:00.25Z");

class ActivityTest : public testing::Test {
 protected:
  ActivityTest() : clock_(kStart), store_(&clock_) {}

  const db::Query& q() { return store_.q(); }

  // `n` rows for `user`, one second apart, oldest first.
  void Fill(std::int64_t user, int n) {
    // The rows go in as one batch with explicit times: row i lies i seconds after kStart, so the
    // highest number is the newest.
    std::vector<UserActivity> rows(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      rows[static_cast<std::size_t>(i)].UserID = user;
      rows[static_cast<std::size_t>(i)].Action = "a" + std::to_string(i);
      rows[static_cast<std::size_t>(i)].CreatedAt = kStart + std::chrono::seconds(i);
    }
    ASSERT_TRUE(q().UserActivity.Create(rows));
  }

  // Declared before store_, which holds its address: members are built in this order and destroyed
  // in reverse, so the clock outlives the store.
  base::FakeClock clock_;
  db::testing::ScratchStore store_;
};

TEST_F(ActivityTest, RecordWritesEmptyTextsAsNullAndStampsUTC) {
  ASSERT_TRUE(RecordUserActivity(q(), 7, "Updated profile", "", "", ""));
  ASSERT_TRUE(RecordUserActivity(q(), 0, "Logged in", "User: a (a@x)", "10.0.0.1", "curl/8"));
  auto rows = store_.pool().Query(
      "SELECT user_id, created_at, action, details IS NULL, ip IS NULL, user_agent IS NULL, details, ip, user_agent "
      "FROM user_activity ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  const auto& first = rows->rows[0];
  EXPECT_EQ(first[0].AsInt(), 7);
  EXPECT_EQ(first[1].AsText(), base::FormatStoredTime(kStart));
  EXPECT_EQ(first[2].AsText(), "Updated profile");
  // Columns 3 to 5 are the three IS NULL tests; 6 to 8 hold the texts themselves and are read for
  // the second row.
  for (std::size_t i = 3; i <= 5; ++i) EXPECT_EQ(first[i].AsInt(), 1) << i;
  const auto& second = rows->rows[1];
  EXPECT_EQ(second[0].AsInt(), 0) << "the system's rows need no account";
  EXPECT_EQ(second[6].AsText(), "User: a (a@x)");
  EXPECT_EQ(second[7].AsText(), "10.0.0.1");
  EXPECT_EQ(second[8].AsText(), "curl/8");
}

TEST_F(ActivityTest, EmptyActionOrClosedStoreWritesNothing) {
  EXPECT_TRUE(RecordUserActivity(q(), 7, "", "details", "", ""));
  // A default-built Query plays the part of a store that is not open.
  EXPECT_TRUE(RecordUserActivity(db::Query{}, 7, "Logged in", "", "", ""));
  EXPECT_EQ(*q().UserActivity.Count(), 0);
}

TEST_F(ActivityTest, FailedInsertIsReturnedAndLoggedOnceAsWarning) {
  static db::testing::FailingWrites failing;  // installed before the store below opens
  // The fixture's store_ was opened before the failing layer was installed, so this test needs a
  // store of its own.
  db::testing::ScratchStore store;
  // Switched on after the store has opened, so that opening it is not what fails.
  failing.Fail(SQLITE_FULL);
  log::CaptureLog logs;
  auto recorded = RecordUserActivity(store.q(), 3, "Deleted job", "Job: nightly", "", "");
  // The static object outlives this test, so failing is switched off again before anything else
  // writes.
  failing.Pass();
  EXPECT_FALSE(recorded);
  int warnings = 0;
  for (const auto& line : logs.lines()) {
    if (line.find("msg=\"record user activity\"") != std::string::npos) {
      ++warnings;
      EXPECT_THAT(line, HasSubstr("level=WARN"));
      EXPECT_THAT(line, HasSubstr("action=\"Deleted job\""));
    }
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(ActivityTest, ReadsAreNewestFirstAndBounded) {
  // More rows than the largest limit, so a limit of 1000 can be filled and is told apart from the
  // 200 that 1001 falls back to.
  Fill(5, 1001);
  Fill(6, 3);
  struct Case {
    bool all;
    std::int64_t limit;
    std::size_t want;
  } cases[] = {
      {false, 0, 100},  {false, -1, 100}, {false, 1, 1},     {false, 500, 500},
      {false, 501, 100}, {true, 0, 200},  {true, 1000, 1000}, {true, 1001, 200},
  };
  for (const auto& c : cases) {
    auto rows = c.all ? GetAllUserActivity(q(), c.limit) : GetUserActivity(q(), 5, c.limit);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->size(), c.want) << "all=" << c.all << " limit=" << c.limit;
  }
  auto own = GetUserActivity(q(), 6, 10);
  ASSERT_TRUE(own);
  ASSERT_EQ(own->size(), 3u);
  EXPECT_EQ((*own)[0].Action, "a2");
  EXPECT_EQ((*own)[2].Action, "a0");
  auto all = GetAllUserActivity(q(), 2);
  ASSERT_TRUE(all);
  // User 6's rows end at two seconds after kStart, so the newest row overall is user 5's, at 1000
  // seconds.
  EXPECT_EQ((*all)[0].Action, "a1000");
  EXPECT_EQ((*all)[0].UserID, 5);
}

}  // namespace
}  // namespace orvalis::activity
