/*
 * Runs the activity routes end to end, from rows put in a scratch store to the JSON that comes
 * back over the loopback frame. The feed tests insert raw rows with chosen stored times and
 * compare the ids in order; ids such as ua:1 count on a new store numbering rows from 1 as they
 * are inserted. The paging test also calls the feed reader directly, to set single pages against
 * the whole. The user list tests record through the activity module and move the fake clock
 * between writes, which makes the expected times exact.
 */
#include "ovrestapi/activityapi/activityapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/activity/activity.h"
#include "ovrestapi/activityapi/feed.h"
#include "ovrestapi/activityapi/activity_fixture.h"

namespace orvalis::activityapi {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Fixture = testing::ActivityRoutesTest;

// Rows go in oldest first, so the expected feed, newest first, is the insertion order reversed.
class FeedTest : public Fixture {
 protected:
  // One instant after another, each written in a different stored form:
  // UTC, a +02:00 offset, the long form with a zone name, a "T" and "Z".
  void AddMixedOffsets() {
    AddActivity(5, "2026-06-01 08:00:00+00:00", "Updated profile");             // ua:1, 08:00Z
    AddRun("r1", "etl", "success", "2026-06-01 10:00:00+02:00", "2026-06-01 10:00:00+02:00",
           "2026-06-01 10:30:00+02:00", 5);                                       // 08:30Z
    AddActivity(7, "2026-06-01 10:45:00.5 +0200 CEST", "Created job", "Job: x");  // ua:2, 08:45:00.5Z
    AddRun("r2", "nightly", "error", "2026-06-01T08:50:00Z", "", "", 7);          // queued only, 08:50Z
    AddActivity(0, "2026-06-01 09:00:00+00:00", "Logged in as Admin");           // ua:3, 09:00Z
    // Still running, so it is dated by its start at 09:10Z and not by its queueing at 09:05Z. A
    // finished run such as r1 is dated by its finish, and r2, which never started, by its
    // queueing.
    AddRun("r3", "etl", "running", "2026-06-01 09:05:00+00:00", "2026-06-01 09:10:00+00:00", "", std::nullopt);
  }
};

// Sorting the stored text would fail here: ua:2 reads 10:45 but is 08:45Z, which puts it before
// ua:3 at 09:00Z.
TEST_F(FeedTest, OrdersByInstantAcrossStoredForms) {
  AddMixedOffsets();
  EXPECT_THAT(FeedIDs("/activity"), ElementsAre("run:r3", "ua:3", "run:r2", "ua:2", "run:r1", "ua:1"));
}

// Both bounds are inclusive: to=09:00:00Z keeps ua:3, stored at exactly that instant, and 08:30
// keeps r1. A bound given as 10:45+02:00 is 08:45Z and so lets in ua:2, half a second later. The
// plus sign is written %2B so that it is not read as a space.
TEST_F(FeedTest, FromAndToCompareInstants) {
  AddMixedOffsets();
  // A bare date acts as the start of that day, so from=2026-06-01 keeps every row and
  // to=2026-06-01 keeps none. A time that cannot be read sets no bound.
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"from=2026-06-01T08:45:00Z", {"run:r3", "ua:3", "run:r2", "ua:2"}},
      {"from=2026-06-01T10:45:00%2B02:00&to=2026-06-01T09:00:00Z", {"ua:3", "run:r2", "ua:2"}},
      {"to=2026-06-01%2008:30:00%2B00:00", {"run:r1", "ua:1"}},
      {"from=2026-06-01", {"run:r3", "ua:3", "run:r2", "ua:2", "run:r1", "ua:1"}},
      {"from=2026-06-02", {}},
      {"to=2026-06-01", {}},
      {"from=not-a-time", {"run:r3", "ua:3", "run:r2", "ua:2", "run:r1", "ua:1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(FeedIDs("/activity?" + c.query), c.want) << c.query;
}

TEST_F(FeedTest, ItemsCarryTheStoredTextAndNamesTheUser) {
  AddUser("alice");  // id 1
  AddMixedOffsets();
  // Has a finish but no start. It is the oldest row, and its trigger is the one account that
  // exists, so the feed can show a real name.
  AddRun("r4", "etl", "success", "2026-05-01 08:00:00+00:00", "", "2026-05-01 08:01:00+00:00", 1);
  base::Json answer = GetJson("/activity", 5, true);
  ASSERT_TRUE(answer["items"].is_array()) << answer.dump();
  // Three activity rows and four runs; the request is made as an administrator, so none are held
  // back.
  EXPECT_EQ(answer["total"], 7);
  std::map<std::string, base::Json> by_id;
  for (const auto& item : answer["items"]) by_id[item["id"]] = item;
  // The time comes back exactly as stored, offset and zone name included. User 7 has no account,
  // hence the made-up name.
  EXPECT_EQ(by_id["ua:2"], (base::Json{{"id", "ua:2"}, {"when", "2026-06-01 10:45:00.5 +0200 CEST"},
                                       {"action", "Created job"}, {"details", "Job: x"}, {"userId", 7},
                                       {"user", "User 7"}}));
  // The feed names user 0 differently from the user lists, which call it "Admin".
  EXPECT_EQ(by_id["ua:3"]["user"], "Orvalis System");
  EXPECT_EQ(by_id["run:r2"]["action"], "nightly error");
  EXPECT_EQ(by_id["run:r2"]["when"], "2026-06-01T08:50:00Z");
  EXPECT_EQ(by_id["run:r4"]["user"], "alice");
  // A run nobody triggered names nobody; a run has no details.
  EXPECT_EQ(by_id["run:r3"], (base::Json{{"id", "run:r3"}, {"when", "2026-06-01 09:10:00+00:00"},
                                         {"action", "etl running"}}));
  // Key order as the feed writes it.
  auto raw = Get("/activity?limit=1&offset=2", 5, true).body;
  // Compares raw text because parsed objects are equal whatever their key order. Offset 2 with
  // limit 1 picks the third newest row, r2.
  EXPECT_THAT(raw, HasSubstr(R"({"id":"run:r2","when":"2026-06-01T08:50:00Z","action":"nightly error","userId":7,)"
                             R"("user":"User 7"})"));
}

// User 5 loses ua:2 and ua:3, which belong to users 7 and 0, but keeps all three runs, whoever
// triggered them. The total follows the same rule: three runs and one own row make 4.
TEST_F(FeedTest, NonAdministratorsSeeTheirOwnRowsAndEveryRun) {
  AddMixedOffsets();
  EXPECT_THAT(FeedIDs("/activity", 5, false), ElementsAre("run:r3", "run:r2", "run:r1", "ua:1"));
  EXPECT_THAT(FeedIDs("/activity", 7, false), ElementsAre("run:r3", "run:r2", "ua:2", "run:r1"));
  EXPECT_EQ(GetJson("/activity", 7, false)["total"], 4);
}

TEST_F(FeedTest, FiltersAreBoundPatterns) {
  AddUser("bob5");  // id 1
  AddActivity(5, "2026-06-01 08:00:00+00:00", "Updated profile");           // ua:1
  AddActivity(1, "2026-06-01 08:01:00+00:00", "Deleted job", "Job: 50%");   // ua:2
  AddActivity(15, "2026-06-01 08:02:00+00:00", "Created job", "Job: O'Neil");  // ua:3
  AddRun("r1", "etl", "success", "2026-06-01 08:03:00+00:00", "", "2026-06-01 08:04:00+00:00", 5);
  // Filter text reaches the query as a value, so the quote in o'neil and the "OR 1=1" text are
  // only characters to look for. Matching ignores case, q looks in both action and details, and a
  // run matches on its composed text "etl success". Filters combine: q=job alone would find ua:2
  // as well, but its user is bob5, which does not hold 15.
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      // user=5: names holding "5" ("bob5", "User 15") and user id 5 itself.
      {"user=5", {"run:r1", "ua:3", "ua:2", "ua:1"}},
      {"user=bob", {"ua:2"}},
      {"action=JOB", {"ua:3", "ua:2"}},
      {"q=o'neil", {"ua:3"}},
      {"q=x'%20OR%201=1%20--", {}},
      {"q=50%25", {"ua:2"}},  // "%" keeps its pattern meaning
      {"q=etl%20success", {"run:r1"}},
      {"q=job&user=15", {"ua:3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(FeedIDs("/activity?" + c.query), c.want) << c.query;
}

TEST_F(FeedTest, LimitAndOffsetAreClamped) {
  std::vector<db::models::UserActivity> rows(600);
  // Row i is stored i seconds after the start and gets id i + 1, so ua:600 is the newest.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].UserID = 5;
    rows[i].Action = "a";
    rows[i].CreatedAt = clock_.Now() + std::chrono::seconds(i);
  }
  ASSERT_TRUE(store_.q().UserActivity.Create(rows));
  struct Case {
    std::string query;
    std::size_t count;
    std::string first;
  } cases[] = {
      {"", 100, "ua:600"},
      {"limit=0", 100, "ua:600"},
      {"limit=abc", 100, "ua:600"},
      {"limit=9999", 500, "ua:600"},
      {"limit=7&offset=-3", 7, "ua:600"},
      {"limit=2&offset=598", 2, "ua:2"},
      {"offset=700", 0, ""},
  };
  // With offset 598 only ua:2 and ua:1 are left, so that page starts at ua:2.
  for (const auto& c : cases) {
    auto ids = FeedIDs("/activity?" + c.query);
    EXPECT_EQ(ids.size(), c.count) << c.query;
    // An empty page has no front element to compare.
    if (!ids.empty()) {
      EXPECT_EQ(ids.front(), c.first) << c.query;
    }
  }
  // The total does not depend on the offset, even when the page lies past the last row.
  EXPECT_EQ(GetJson("/activity?offset=700", 5, true)["total"], 600);
}

// A page is read in two steps (which rows, then those rows): walking the
// pages must give exactly the whole feed (read in one pass, as the exports
// do), ties included, and the total must count what the filters match, for
// administrators and for users who see only their own rows.
TEST_F(FeedTest, PagesWalkTheWholeFeedAndTotalsCountTheFilteredRows) {
  AddUser("eve");  // id 1
  // The two texts differ but both mean 08:00Z, so the ties hold only if times are compared as
  // instants.
  const std::string t1 = "2026-06-01 08:00:00+00:00", t2 = "2026-06-01 10:00:00+02:00";  // one instant
  for (int i = 0; i < 12; ++i) {
    // ua:9, ua:10, ua:11 and ua:12 share an instant with runs: ids break the tie as text.
    AddActivity(i % 3 == 0 ? 1 : 5, i < 8 ? "2026-06-01 07:0" + std::to_string(i) + ":00+00:00" : t1,
                i % 2 ? "Updated job" : "Logged in", "Job: j" + std::to_string(i));
  }
  // Runs r0 to r2 finish at 08:00Z and tie with the last four activity rows. Runs r3 to r5 finish
  // at 07:03:30Z, between ua:4 and ua:5, so the two kinds of row interleave. Odd runs are user 1's
  // etl runs, even ones are sync runs nobody triggered.
  for (int i = 0; i < 6; ++i) {
    AddRun("r" + std::to_string(i), i % 2 ? "etl" : "sync", i % 3 ? "success" : "error", t2, t2,
           i < 3 ? t1 : "2026-06-01 07:03:30Z", i % 2 ? std::optional<std::int64_t>(1) : std::nullopt);
  }
  struct Case {
    std::string q, action, user, from;
  } cases[] = {
      {"", "", "", ""}, {"job", "", "", ""}, {"", "updated", "", ""}, {"", "", "eve", ""},
      {"", "", "", "2026-06-01T07:03:00Z"}, {"etl", "", "", "2026-06-01T07:00:00Z"},
  };
  for (const auto& c : cases) {
    // Unfiltered, the administrator sees all 18 rows, user 5 sees 8 own rows and 6 runs, and user
    // 1 sees 4 own rows and 6 runs.
    for (Caller caller : {Caller{1, true}, Caller{5, false}, Caller{1, false}}) {
      SCOPED_TRACE("q=" + c.q + " action=" + c.action + " user=" + c.user + " from=" + c.from +
                   " caller=" + std::to_string(caller.id) + (caller.admin ? " admin" : ""));
      // Limit 0 reads everything in one pass, giving the reference that the pages are held to.
      auto whole = getUnifiedActivityInternal(store_.pool(), 0, 0, c.q, c.action, c.user, caller, c.from, "");
      ASSERT_TRUE(whole) << whole.error().message();
      std::vector<std::string> want, walked;
      for (const auto& item : whole->items) want.push_back(item.id);
      EXPECT_EQ(whole->total, static_cast<std::int64_t>(want.size()));
      // The extra 3 in the bound takes the walk one page past the end: with 18 rows the last
      // offset is 18, where the page must be empty and the total still 18.
      for (std::int64_t offset = 0; offset < static_cast<std::int64_t>(want.size()) + 3; offset += 3) {
        auto page = getUnifiedActivityInternal(store_.pool(), 3, offset, c.q, c.action, c.user, caller, c.from, "");
        ASSERT_TRUE(page) << page.error().message();
        EXPECT_EQ(page->total, whole->total);
        for (const auto& item : page->items) walked.push_back(item.id);
        // A page holds the rows in full, not only their ids.
        for (std::size_t i = 0; i < page->items.size(); ++i) {
          // Item i of this page is item offset + i of the whole feed.
          EXPECT_EQ(ItemJson(page->items[i]), ItemJson(whole->items[static_cast<std::size_t>(offset) + i]));
        }
      }
      EXPECT_EQ(walked, want);
    }
  }
  // The tie among activity rows is broken by the id text, as before.
  auto first = getUnifiedActivityInternal(store_.pool(), 4, 0, "", "", "", Caller{1, true}, "", "");
  ASSERT_TRUE(first);
  std::vector<std::string> ids;
  for (const auto& item : first->items) ids.push_back(item.id);
  // Ids are compared as text in descending order, so "ua:9" comes before "ua:12" because "9" is
  // greater than "1". The runs of the same instant follow, since "run:" sorts below "ua:".
  EXPECT_THAT(ids, ElementsAre("ua:9", "ua:12", "ua:11", "ua:10"));
}

TEST_F(FeedTest, AnEmptyFeedAnswersNullItemsAndEmptyListsAnswerLists) {
  // Compares the raw bodies, which pins null for the feed against [] for the lists.
  EXPECT_EQ(Get("/activity").body, R"({"items":null,"total":0})");
  EXPECT_EQ(Get("/me/activity").body, "[]");
  EXPECT_EQ(Get("/settings/users/activity", 1, true).body, "[]");
}

TEST_F(FeedTest, StoreFailuresAnswerTheirOwnMessages) {
  // Renaming the table makes each read of it fail while the store stays open and the routes keep
  // running.
  Exec("ALTER TABLE user_activity RENAME TO user_activity_gone");
  struct Case {
    std::string target;
    std::string message;
  } cases[] = {
      {"/activity", "Failed to fetch activity"},
      {"/activity/export", "Failed to fetch activity for report"},
      {"/me/activity", "Error fetching activity"},
      {"/settings/users/activity", "Error fetching activity"},
  };
  // The export is asked for without a format, so it defaults to CSV, passes the format check and
  // gets as far as the failing read.
  for (const auto& c : cases) {
    auto res = Get(c.target, 1, true);
    EXPECT_EQ(res.status, 500) << c.target;
    auto body = base::ParseJson(res.body).value_or(base::Json());
    EXPECT_EQ(body["code"], "Internal") << c.target;
    EXPECT_EQ(body["message"], c.message) << c.target;
  }
}

// Adds nothing to the fixture; it gives the list tests a suite of their own.
class UserListsTest : public Fixture {};

TEST_F(UserListsTest, OwnRowsAndEverybodysRowsWithNames) {
  std::int64_t alice = AddUser("alice", true);
  // The empty details text must not show up as a key in the answer below.
  ASSERT_TRUE(activity::RecordUserActivity(store_.q(), alice, "Logged in", "", "10.0.0.1", "ua"));
  // The rows end up at 12:00:00, 12:00:01.5 and 12:00:02.5. The lists cut fractions off instead of
  // rounding, so the last two show as :01 and :02.
  clock_.Advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(activity::RecordUserActivity(store_.q(), 0, "Logged in as Admin", "code", "", ""));
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(activity::RecordUserActivity(store_.q(), 42, "Deleted user", "User: x (x@y)", "", ""));

  auto own = GetJson("/me/activity", alice);
  EXPECT_EQ(own, base::Json::parse(R"([{"id":1,"when":"2026-07-01T12:00:00Z","action":"Logged in"}])"));
  // Repeats the check on the raw body to fix the key order, which the parsed comparison above
  // ignores.
  EXPECT_EQ(Get("/me/activity", alice).body, R"([{"id":1,"when":"2026-07-01T12:00:00Z","action":"Logged in"}])");

  auto all = GetJson("/settings/users/activity", alice, true);
  ASSERT_EQ(all.size(), 3u) << all.dump();
  // The second literal needs the j delimiter because its text contains a closing bracket followed
  // by a quote, which would end a plain raw string early.
  EXPECT_EQ(all[0], base::Json::parse(R"({"id":3,"userId":42,"user":"User 42","when":"2026-07-01T12:00:02Z",)"
                                      R"j("action":"Deleted user","details":"User: x (x@y)"})j"));
  EXPECT_EQ(all[1]["user"], "Admin");
  EXPECT_EQ(all[1]["when"], "2026-07-01T12:00:01Z") << "whole seconds";
  EXPECT_EQ(all[2]["user"], "alice");

  // user_id=0 is a real selection, the system's row, while text and negative numbers fall back to
  // everybody. An unreadable limit falls back to the default of 200, which covers all three rows.
  struct Case {
    std::string query;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"user_id=0", {2}},
      {"user_id=42&limit=5", {3}},
      {"user_id=abc", {3, 2, 1}},
      {"user_id=-4", {3, 2, 1}},
      {"limit=1", {3}},
      {"limit=x", {3, 2, 1}},
  };
  for (const auto& c : cases) {
    std::vector<std::int64_t> ids;
    for (const auto& item : GetJson("/settings/users/activity?" + c.query, alice, true)) ids.push_back(item["id"]);
    EXPECT_EQ(ids, c.ids) << c.query;
  }
}

TEST_F(UserListsTest, AnUnreadableAccountListNamesOnlyTheSystem) {
  std::int64_t alice = AddUser("alice", true);
  ASSERT_TRUE(activity::RecordUserActivity(store_.q(), alice, "Logged in", "", "", ""));
  ASSERT_TRUE(activity::RecordUserActivity(store_.q(), 0, "Logged in as Admin", "", "", ""));
  // Done after alice is created, since AddUser needs the table. Activity rows live in another
  // table, so the list itself can still be read and must answer 200.
  Exec("ALTER TABLE ov_users RENAME TO ov_users_gone");
  auto all = GetJson("/settings/users/activity", alice, true);
  ASSERT_EQ(all.size(), 2u) << all.dump();
  // Both rows carry the same instant, as the clock was not moved; the one recorded later is
  // expected first.
  EXPECT_EQ(all[0]["user"], "Admin");
  EXPECT_EQ(all[1]["user"], "User " + std::to_string(alice));
}

}  // namespace
}  // namespace orvalis::activityapi
