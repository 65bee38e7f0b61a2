/*
 * Runs the notification routes on a loopback HTTP server over a scratch store and checks status,
 * body, recorded activity and log lines. SetUp puts a middleware in front of the routes that takes
 * the caller from the X-Test-User header in place of a session. Tests seed rows directly through
 * inbox_ with Notify and then send requests with Call or Json, so store and routes meet in the
 * same tables. The activity recorder fills a list that the HTTP workers write and the test thread
 * reads, which is why a mutex guards it.
 */
#include "ovrestapi/notificationsapi/notificationsapi.h"

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/time_text.h"
#include "internal/db/db_testing.h"
#include "internal/log/log_capture.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "restframe/frame_fixture.h"

namespace orvalis::notificationsapi {
namespace {

using ::testing::ElementsAre;

class NotificationRoutesTest : public ::testing::Test {
 protected:
  // Starting at noon makes stamps predictable: Notify advances the clock by one second first, so
  // the 26th notification of a test carries 12:00:26Z.
  NotificationRoutesTest()
      : clock_(*base::ParseRFC3339("2026-07-01T12:00:00Z")),
        store_(&clock_),
        inbox_(notify::NotificationsOptions{.query = &store_.q(), .broker = &broker_, .clock = &clock_, .dispatch = {}}) {}

  void SetUp() override {
    // The recorder is installed through a free function and captures this, so it outlives the
    // fixture unless TearDown takes it out again.
    apiutil::SetActivityRecorder([this](std::int64_t user, const std::string& action, const std::string& details,
                                        const std::string& ip, const std::string& agent) -> base::Status {
      // Called on the worker thread that serves the request, while the test thread may be in
      // Activity().
      std::lock_guard lock(mu_);
      activity_.push_back(std::to_string(user) + " " + action + " | " + details + " | " + ip + " | " + agent);
      return base::Ok();
    });
    auto& r = lb_.frame->router();
    // Must be registered along with the routes before Start. std::stoll throws on a missing or
    // non-numeric header, so every request needs X-Test-User; Call sets it.
    r.Use([](router::RequestContext& c) {
      db::models::OvUser user;
      user.ID = std::stoll(std::string(c.request().headers.Get("X-Test-User")));
      c.Set("user", user);
    });
    notificationsRouter(r, &inbox_);
    lb_.Start();
    // The store is fresh, so alice becomes user 1, the number the expected activity lines begin
    // with.
    alice_ = AddUser("alice");
    bob_ = AddUser("bob");
  }
  // Drops the lambda holding this before the members it writes to are destroyed.
  void TearDown() override { apiutil::SetActivityRecorder(nullptr); }

  // Relies on Create writing the new key back into u; that key is what the tests send as the
  // caller.
  std::int64_t AddUser(const std::string& name) {
    db::models::OvUser u;
    u.Email = name + "@example.com";
    u.Name = name;
    u.Enabled = true;
    EXPECT_TRUE(store_.q().OvUser.Create(u));
    return u.ID;
  }
  // A notification for the given users, one second after the previous one.
  std::int64_t Notify(const std::vector<std::int64_t>& users, const std::string& subject = "s",
                      const std::string& severity = "info") {
    // Advancing before each creation gives every notification its own createdAt, so newest-first
    // checks do not hinge on ties.
    clock_.Advance(std::chrono::seconds(1));
    auto id = inbox_.CreateNotification("job", severity, subject, std::nullopt, base::Json{{"k", 1}});
    EXPECT_TRUE(id);
    EXPECT_TRUE(inbox_.AssignToUsers(*id, users));
    return *id;
  }

  // A transport failure is reported here and turned into a default response, so the caller's own
  // checks still run and fail with their own text.
  restframe::ClientResponse Call(const std::string& method, const std::string& target, std::int64_t user,
                                 const std::string& body = "") {
    auto res = restframe::Fetch(lb_.http_port, false,
                                {method, target,
                                 {{"X-Test-User", std::to_string(user)},
                                  {"User-Agent", "inbox-test/1"},
                                  {"Content-Type", "application/json"}},
                                 body});
    EXPECT_TRUE(res) << target;
    return res.value_or(restframe::ClientResponse{});
  }
  // For requests expected to succeed. A body that does not parse becomes a null value, so the
  // comparisons in the test fail rather than the parse.
  base::Json Json(const std::string& target, std::int64_t user) {
    auto res = Call("GET", target, user);
    EXPECT_EQ(res.status, 200) << target << ": " << res.body;
    return base::ParseJson(res.body).value_or(base::Json());
  }
  // Keeps the order of the answer, so comparing the result checks sorting as well as membership.
  std::vector<std::int64_t> Ids(const base::Json& answer) {
    std::vector<std::int64_t> ids;
    for (const auto& item : answer["items"]) ids.push_back(item["id"]);
    return ids;
  }
  // Returns a copy taken under the lock, which the test can inspect while workers go on.
  std::vector<std::string> Activity() {
    std::lock_guard lock(mu_);
    return activity_;
  }

  // Declaration order matters: store_ takes the address of clock_, and inbox_ those of the store's
  // query, broker_ and clock_, so they must be built before it and, destroyed in reverse, outlive
  // it.
  base::FakeClock clock_;
  db::testing::ScratchStore store_;
  ssebroker::Broker broker_;
  notify::Notifications inbox_;
  restframe::LoopbackFrame lb_;
  std::int64_t alice_ = 0;
  std::int64_t bob_ = 0;
  std::mutex mu_;
  std::vector<std::string> activity_;
};

// Bodies are compared as text, which also fixes the key order and the echoed defaults of page 1
// and pageSize 50.
TEST_F(NotificationRoutesTest, AUserWithoutNotificationsGetsEmptyLists) {
  EXPECT_EQ(Call("GET", "/notifications/recent", alice_).body, R"({"items":[],"unseenCount":0})");
  EXPECT_EQ(Call("GET", "/notifications", alice_).body, R"({"items":[],"total":0,"page":1,"pageSize":50})");
  // An admin-code session (user 0) has no recipient rows at all.
  Notify({alice_});
  EXPECT_EQ(Call("GET", "/notifications/recent", 0).body, R"({"items":[],"unseenCount":0})");
}

// 25 notifications plus the newest make 26, more than the default, so a page of 20 is told apart
// from a full list. The handler passes 500 on unchanged and still gets 20, so that bound lies in
// the store call. unseenCount stays 26 because it is counted apart from the page.
TEST_F(NotificationRoutesTest, RecentAsksForTwentyUnlessALimitParses) {
  for (int i = 0; i < 25; ++i) Notify({alice_});
  std::int64_t newest = Notify({alice_}, "newest");
  struct Case {
    std::string query;
    std::size_t count;
  } cases[] = {{"", 20}, {"?limit=", 20}, {"?limit=abc", 20}, {"?limit=500", 20},
               {"?limit=3", 3}, {"?limit=99999999999999999999", 20}};
  for (const auto& c : cases) {
    auto answer = Json("/notifications/recent" + c.query, alice_);
    EXPECT_EQ(answer["items"].size(), c.count) << c.query;
    EXPECT_EQ(answer["unseenCount"], 26) << c.query;
    EXPECT_EQ(answer["items"][0]["id"], newest) << c.query;
  }
  auto item = Json("/notifications/recent?limit=1", alice_)["items"][0];
  EXPECT_EQ(item, (base::Json{{"id", newest}, {"createdAt", "2026-07-01T12:00:26Z"}, {"category", "job"},
                              {"severity", "info"}, {"subject", "newest"}, {"origin", nullptr},
                              {"data", {{"k", 1}}}, {"seen", false}}));
}

// ids runs from oldest to newest while the list runs the other way, so ids[59] comes first. Page 2
// of 50 skips 50 and leaves ten, starting at ids[9]; page 2 of 7 skips 7 and starts at ids[52];
// page 3 of 20 skips 40 and starts at ids[19]. %2B is an encoded plus sign.
TEST_F(NotificationRoutesTest, ListEchoesThePagingItParsed) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 60; ++i) ids.push_back(Notify({alice_}));
  struct Case {
    std::string query;
    base::Json page;
    base::Json page_size;
    // What the store served, which can differ from the echoed size: pageSize=500 is echoed as 500
    // but yields 50 items.
    std::size_t count;
    std::int64_t first;
  } cases[] = {
      {"", 1, 50, 50, ids[59]},
      {"?page=abc", 0, 50, 50, ids[59]},
      {"?page=2", 2, 50, 10, ids[9]},
      {"?page=&pageSize=", 0, 0, 50, ids[59]},
      {"?pageSize=500", 1, 500, 50, ids[59]},
      {"?page=2&pageSize=7", 2, 7, 7, ids[52]},
      {"?page=%2B3&pageSize=20", 3, 20, 20, ids[19]},
      {"?page=99999999999999999999", INT64_MAX, 50, 0, 0},
      {"?pageSize=-99999999999999999999", 1, INT64_MIN, 50, ids[59]},
      {"?page=1.5", 0, 50, 50, ids[59]},
  };
  for (const auto& c : cases) {
    auto answer = Json("/notifications" + c.query, alice_);
    EXPECT_EQ(answer["page"], c.page) << c.query;
    EXPECT_EQ(answer["pageSize"], c.page_size) << c.query;
    EXPECT_EQ(answer["total"], 60) << c.query;
    // Stops the test on a wrong count, before an element that may not exist is read.
    ASSERT_EQ(answer["items"].size(), c.count) << c.query;
    if (c.count > 0) {
      EXPECT_EQ(answer["items"][0]["id"], c.first) << c.query;
    }
  }
}

// Only "true" and "1" ask for seen items; other text such as "yes" asks for unseen ones, and an
// empty value sets no filter.
TEST_F(NotificationRoutesTest, ListFiltersBySeenCategoryAndSeverity) {
  std::int64_t read = Notify({alice_}, "read", "error");
  std::int64_t unread = Notify({alice_}, "unread", "info");
  ASSERT_TRUE(inbox_.MarkSeen(alice_, {read}));
  struct Case {
    std::string query;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"?seen=true", {read}},   {"?seen=1", {read}},      {"?seen=false", {unread}},
      {"?seen=0", {unread}},    {"?seen=yes", {unread}},  {"?seen=", {unread, read}},
      {"?severity=error", {read}}, {"?category=system", {}}, {"?category=job&seen=0", {unread}},
  };
  for (const auto& c : cases) EXPECT_EQ(Ids(Json("/notifications" + c.query, alice_)), c.ids) << c.query;
}

// An empty, absent or null list counts as 0 ids and is still recorded. "IDS" counts 1, so the key
// matches whatever its case. Bob's id and the unknown 424242 are counted too, since the text
// reports ids sent, not rows changed.
TEST_F(NotificationRoutesTest, MarksActOnTheCallersRowsAndCountTheIdsSent) {
  std::int64_t mine = Notify({alice_});
  std::int64_t theirs = Notify({bob_});
  std::int64_t shared = Notify({alice_, bob_});
  struct Case {
    std::string target;
    std::string body;
  } cases[] = {
      {"/notifications/mark-seen", R"({"ids":[]})"},
      {"/notifications/mark-seen", "{}"},
      {"/notifications/mark-seen", R"({"ids":null})"},
      {"/notifications/mark-seen", R"({"IDS":[)" + std::to_string(theirs) + "]}"},
      {"/notifications/mark-seen", R"({"ids":[)" + std::to_string(shared) + "," + std::to_string(theirs) + "]}"},
      {"/notifications/mark-removed", R"({"ids":[)" + std::to_string(mine) + ",424242]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call("POST", c.target, alice_, c.body).status, 204) << c.body;
  EXPECT_THAT(Activity(),
              ElementsAre("1 Marked notifications as read | Marked 0 notifications as read | 127.0.0.1 | inbox-test/1",
                          "1 Marked notifications as read | Marked 0 notifications as read | 127.0.0.1 | inbox-test/1",
                          "1 Marked notifications as read | Marked 0 notifications as read | 127.0.0.1 | inbox-test/1",
                          "1 Marked notifications as read | Marked 1 notifications as read | 127.0.0.1 | inbox-test/1",
                          "1 Marked notifications as read | Marked 2 notifications as read | 127.0.0.1 | inbox-test/1",
                          "1 Removed notifications | Removed 2 notifications | 127.0.0.1 | inbox-test/1"));
  // Alice's removed one is gone from both lists and the count; bob's are untouched.
  EXPECT_EQ(Ids(Json("/notifications", alice_)), std::vector<std::int64_t>{shared});
  EXPECT_EQ(Json("/notifications/recent", alice_)["unseenCount"], 0);
  // Bob still has theirs and shared unseen, although alice named both in her marks.
  EXPECT_EQ(Json("/notifications/recent", bob_)["unseenCount"], 2);

  // Seen after removal: the flag is set, the item stays out of the lists.
  EXPECT_EQ(Call("POST", "/notifications/mark-seen", alice_, R"({"ids":[)" + std::to_string(mine) + "]}").status,
            204);
  EXPECT_EQ(Ids(Json("/notifications?seen=true", alice_)), std::vector<std::int64_t>{shared});
  // A removed item shows up in no list, so its flag can only be checked in the table.
  auto seen = store_.pool().Query("SELECT seen FROM notification_recipients WHERE notification_id = ? AND user_id = ?",
                                  {mine, alice_});
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->rows.at(0).at(0).AsInt(), 1);
}

// The number is 2^64-1, valid JSON but beyond int64. "[1]" parses as well, but is no object with
// an ids field.
TEST_F(NotificationRoutesTest, BodiesOfAnotherShapeAreInvalidJSON) {
  for (std::string body : {"", "not json", "[1]", R"({"ids":"1"})", R"({"ids":[1.5]})", R"({"ids":["1"]})",
                           R"({"ids":[18446744073709551615]})", R"({"ids":{"a":1}})"}) {
    for (std::string target : {"/notifications/mark-seen", "/notifications/mark-removed"}) {
      auto res = Call("POST", target, alice_, body);
      EXPECT_EQ(res.status, 400) << target << " " << body;
      EXPECT_EQ(res.body, R"({"code":"BadRequest","details":null,"message":"Invalid JSON"})") << body;
    }
  }
  // A refused body returns before the mark and the recording.
  EXPECT_TRUE(Activity().empty());
}

TEST_F(NotificationRoutesTest, StoreFailuresAreLoggedAndNotDetailed) {
  Notify({alice_});
  // Renaming the table makes the recipient queries fail while the server and the caller lookup
  // keep working.
  ASSERT_TRUE(store_.Exec("ALTER TABLE notification_recipients RENAME TO gone"));
  log::CaptureLog logs;
  struct Case {
    std::string method;
    std::string target;
    std::string message;
    std::string log;
  } cases[] = {
      {"GET", "/notifications/recent", "Error fetching notifications", "get recent notifications"},
      {"GET", "/notifications", "Error fetching notifications", "list notifications"},
      {"POST", "/notifications/mark-seen", "Error marking seen", "mark seen"},
      {"POST", "/notifications/mark-removed", "Error marking removed", "mark removed"},
  };
  for (const auto& c : cases) {
    // The body is sent with the GET cases too; only the mark handlers read it.
    auto res = Call(c.method, c.target, alice_, R"({"ids":[1]})");
    EXPECT_EQ(res.status, 500) << c.target;
    // The client gets the fixed message alone; the store's error text goes to the log.
    EXPECT_EQ(res.body, R"({"code":"Internal","details":null,"message":")" + c.message + "\"}") << c.target;
    EXPECT_TRUE(logs.Contains("level=ERROR msg=\"" + c.log + "\"")) << c.log;
  }
  EXPECT_TRUE(Activity().empty()) << "a failed mark records nothing";
}

}  // namespace
}  // namespace orvalis::notificationsapi
