/*
 * Tests the notification service against a scratch store, a fake clock and real event streams over
 * a loopback server. The fixture injects all of these through the options and collects what is
 * dispatched, so a test can follow one notification from its stored row to the recipients, the
 * streams and the dispatch. Failures are provoked with database triggers that refuse chosen
 * inserts. The JSON forms are checked as exact strings in a separate test that needs no fixture,
 * so a change in key order fails there.
 */
#include "internal/notify/notifications.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/time_text.h"
#include "internal/db/db_testing.h"
#include "internal/log/log_capture.h"
#include "restframe/frame_fixture.h"
#include "ssebroker/addressing.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvalis::notify {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// The quarter second shows that fractions survive storage and formatting: the expected event below
// carries the same 10:00:00.25Z.
const base::Time kStart = *base::ParseRFC3339("2026-03-01T10:00:00.25Z");

// Each test gets a fresh fixture, which is why some tests can expect the first notification to
// have id 1.
class NotificationsTest : public testing::Test {
 protected:
  NotificationsTest() : clock_(kStart), store_(&clock_) {}

  // The route is registered before the server starts. It files each stream under whatever the
  // X-Uid header says, so a test picks the identity without logging in.
  void SetUp() override {
    lb_.frame->router().GET("/sse", {[this](router::RequestContext& c) {
      broker_.NewSessionWithUID(c, "key", std::string(c.request().headers.Get("X-Uid")));
    }});
    lb_.Start();
  }

  // The dispatch runs inside CreateNotification, so once a create call has returned, dispatched_
  // already holds its notification.
  Notifications Make() {
    return Notifications(NotificationsOptions{.query = &store_.q(),
                                              .broker = &broker_,
                                              .clock = &clock_,
                                              .dispatch = [this](Notification n) {
                                                std::lock_guard lock(mu_);
                                                dispatched_.push_back(std::move(n));
                                              }});
  }

  // Uses EXPECT rather than ASSERT, as the other helpers with a return value do: a fatal assertion
  // needs a function returning void.
  std::int64_t AddUser(const std::string& name, bool admin = false, bool enabled = true) {
    db::models::OvUser u;
    u.Email = name + "@example.com";
    u.Name = name;
    u.Admin = admin;
    u.Enabled = enabled;
    EXPECT_TRUE(store_.q().OvUser.Create(u));
    return u.ID;
  }

  // A stream filed under `uid`, with its retry frame read.
  std::unique_ptr<restframe::TestClient> Open(const std::string& uid) {
    auto client = restframe::TestClient::Connect(lb_.Port(false), false);
    EXPECT_TRUE(client);
    auto head = (*client)->OpenStream(restframe::ClientRequest{.target = "/sse", .headers = {{"X-Uid", uid}}});
    EXPECT_TRUE(head && head->status == 200);
    auto retry = (*client)->ReadChunk(5s);
    EXPECT_TRUE(retry);
    ++open_;
    // Waits up to 3 seconds (300 times 10 ms) for the broker to count the new session, as an event
    // sent earlier could miss the stream. The comparison is with all streams opened so far, so a
    // test has to keep its earlier clients alive.
    for (int i = 0; i < 300 && broker_.SessionCount() != open_; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(broker_.SessionCount(), open_);
    return std::move(*client);
  }

  // The next event frame's "event|data", skipping keep-alives.
  static std::string NextEvent(restframe::TestClient& c) {
    // Reads one frame per chunk and gives up after 20 keep-alives. Problems come back as text in
    // angle brackets, which matches no expected event and so shows the reason in the failed
    // assertion.
    for (int i = 0; i < 20; ++i) {
      auto chunk = c.ReadChunk(5s);
      if (!chunk) return "<" + chunk.error().message() + ">";
      // A line starting with a colon is a comment in the event stream format.
      if (chunk->starts_with(":")) continue;
      std::string event, data;
      for (std::size_t pos = 0; pos < chunk->size();) {
        auto eol = chunk->find('\n', pos);
        std::string line = chunk->substr(pos, eol - pos);
        pos = eol + 1;
        if (line.starts_with("event: ")) event = line.substr(7);
        if (line.starts_with("data: ")) data = line.substr(6);
      }
      return event + "|" + data;
    }
    return "<only keep-alives>";
  }

  // Sorted by user id so that tests can address rows by index. A failed query is recorded as a
  // test failure and gives an empty list.
  std::vector<db::models::NotificationRecipient> Recipients(std::int64_t id) {
    auto& r = store_.q().NotificationRecipient;
    auto rows = r.Where(r.NotificationID.Eq(id)).Order(r.UserID.Asc()).Find();
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<db::models::NotificationRecipient>{};
  }
  // Returns a copy, so the caller can inspect it without holding the lock.
  std::vector<Notification> Dispatched() {
    std::lock_guard lock(mu_);
    return dispatched_;
  }
  // Creates `n` notifications a second apart, oldest first; returns their ids.
  std::vector<std::int64_t> CreateMany(Notifications& notes, int n, const std::string& category = "job",
                                       bool even_seen = false) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i) {
      // Advancing before each create gives every notification its own time, which makes newest
      // first the exact reverse of the returned ids.
      clock_.Advance(1s);
      // With even_seen set, odd positions get the category "system" and even ones keep the given
      // category; nothing is marked seen here.
      auto id = notes.CreateNotification(i % 2 == 0 || !even_seen ? category : "system", "info",
                                         "n" + std::to_string(i), std::nullopt, std::nullopt);
      EXPECT_TRUE(id);
      EXPECT_TRUE(notes.AssignToAllUsers(*id));
      ids.push_back(*id);
    }
    return ids;
  }

  // Declared before store_, which receives its address in the constructor.
  base::FakeClock clock_;
  db::testing::ScratchStore store_;
  ssebroker::Broker broker_;  // outlives the frame's streams
  restframe::LoopbackFrame lb_;
  std::size_t open_ = 0;
  // Guards dispatched_.
  std::mutex mu_;
  std::vector<Notification> dispatched_;
};

// Covers the whole path once. Bob is a disabled admin with a stream filed under "admin:", Alice an
// enabled user under "user:"; both must get a row and the identical event, so neither the account
// state nor the prefix may matter.
TEST_F(NotificationsTest, StoredOnceGivenToEveryUserAndPushedToTheirStreams) {
  auto alice = AddUser("alice");
  auto bob = AddUser("bob", /*admin=*/true, /*enabled=*/false);
  auto alice_stream = Open("user:" + std::to_string(alice));
  auto bob_stream = Open("admin:" + std::to_string(bob));
  auto notes = Make();

  log::CaptureLog logs(log::Level::kError);
  // The data keys are given out of order on purpose: job_id, status, a must arrive as a, job_id,
  // status. The absent origin must be missing from the event altogether.
  notes.TryCreateNotification("job", "error", "Job 'nightly' finished: boom", std::nullopt,
                              base::Json{{"job_id", 7}, {"status", "error"}, {"a", "first"}});

  auto& nq = store_.q().Notification;
  auto rows = nq.Find();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const auto& n = rows->front();
  EXPECT_EQ(n.CreatedAt, kStart);
  EXPECT_EQ(n.Subject, "Job 'nightly' finished: boom");
  EXPECT_FALSE(n.Origin);
  auto recipients = Recipients(*n.ID);
  ASSERT_EQ(recipients.size(), 2u);
  for (const auto& r : recipients) {
    EXPECT_FALSE(r.Seen);
    EXPECT_FALSE(r.SeenAt);
    EXPECT_FALSE(r.RemovedAt);
    EXPECT_EQ(r.DeliveredAt, kStart);
  }
  const std::string expected =
      "notification|{\"id\":1,\"item\":{\"id\":1,\"createdAt\":\"2026-03-01T10:00:00.25Z\",\"category\":\"job\","
      "\"severity\":\"error\",\"subject\":\"Job 'nightly' finished: boom\",\"data\":{\"a\":\"first\",\"job_id\":7,"
      "\"status\":\"error\"},\"seen\":false},\"unseenDelta\":1}";
  EXPECT_EQ(NextEvent(*alice_stream), expected);
  EXPECT_EQ(NextEvent(*bob_stream), expected);

  auto dispatched = Dispatched();
  ASSERT_EQ(dispatched.size(), 1u);
  // Equality with the stored row includes the id, so the dispatch received the record after the
  // insert and not before.
  EXPECT_EQ(dispatched[0], n);
  EXPECT_TRUE(logs.lines().empty());
}

// An empty user list is a success, not an error. The broker's event id still at 0 shows that
// nothing was sent.
TEST_F(NotificationsTest, WithoutUsersTheNotificationIsStillStoredAndDispatched) {
  auto notes = Make();
  notes.TryCreateNotification("system", "error", "HTTP server failed to start");
  auto rows = store_.q().Notification.Find();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE(Recipients(*rows->front().ID).empty());
  EXPECT_EQ(Dispatched().size(), 1u);
  EXPECT_EQ(broker_.LastEventID(), 0);
}

TEST_F(NotificationsTest, ExistingRecipientPairIsLeftAsItWas) {
  auto alice = AddUser("alice");
  auto notes = Make();
  auto id = notes.CreateNotification("job", "info", "s", std::nullopt, std::nullopt);
  ASSERT_TRUE(id);
  ASSERT_TRUE(notes.AssignToUsers(*id, {alice}));
  ASSERT_TRUE(notes.MarkSeen(alice, {*id}));
  // Moves the time so that a rewritten DeliveredAt would differ from kStart.
  clock_.Advance(1h);
  ASSERT_TRUE(notes.AssignToUsers(*id, {alice}));
  auto rows = Recipients(*id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].Seen);
  EXPECT_EQ(rows[0].DeliveredAt, kStart);
  EXPECT_TRUE(notes.AssignToUsers(*id, {}));
  // The lookup of the notification fails first, so no recipient row is tried.
  EXPECT_FALSE(notes.AssignToUsers(*id + 1, {alice}));  // no such notification
}

// Four users, with the insert for the third refused: the first two keep their rows, and the fourth
// gets none although its own insert would have worked.
TEST_F(NotificationsTest, RecipientInsertFailingMidwayKeepsTheRowsBeforeIt) {
  std::vector<std::int64_t> users;
  for (auto name : {"a", "b", "c", "d"}) users.push_back(AddUser(name));
  auto first = Open("user:" + std::to_string(users[0]));
  auto refused = store_.pool().Write(
      [&](db::Conn& c) -> base::Status {
        // In SQLite, RAISE(ABORT) undoes the failing statement but leaves the transaction open,
        // which is what allows the earlier rows to be committed.
        auto made = c.Exec("CREATE TRIGGER refuse BEFORE INSERT ON notification_recipients WHEN NEW.user_id = " +
                               std::to_string(users[2]) + " BEGIN SELECT RAISE(ABORT, 'refused'); END",
                           {});
        if (!made) return base::Fail(made.error());
        return base::Ok();
      },
      std::source_location::current());
  ASSERT_TRUE(refused) << refused.error().message();
  auto notes = Make();

  log::CaptureLog logs(log::Level::kError);
  notes.TryCreateNotification("job", "error", "s");
  // The store logs the refused write itself; ours comes last.
  ASSERT_FALSE(logs.lines().empty());
  EXPECT_EQ(logs.messages().back(), "assign notification");
  EXPECT_THAT(logs.lines().back(), HasSubstr("component=notify id=1 error="));
  EXPECT_THAT(logs.lines().back(), HasSubstr("refused"));
  auto rows = Recipients(1);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].UserID, users[0]);
  EXPECT_EQ(rows[1].UserID, users[1]);
  // The first user's event is sent even though the assignment as a whole reports an error.
  EXPECT_THAT(NextEvent(*first), HasSubstr("notification|{\"id\":1,"));
  EXPECT_EQ(Dispatched().size(), 1u);  // the stored notification is still dispatched
}

// The counterpart to the previous test: here the notification itself is refused, so there is one
// error from the creation and no dispatch and no recipient rows.
TEST_F(NotificationsTest, RefusedInsertLogsAndStopsBeforeDispatch) {
  AddUser("alice");
  auto refused = store_.pool().Write(
      [](db::Conn& c) -> base::Status {
        auto made = c.Exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON notifications BEGIN SELECT RAISE(ABORT, 'full disk'); END", {});
        if (!made) return base::Fail(made.error());
        return base::Ok();
      },
      std::source_location::current());
  ASSERT_TRUE(refused);
  auto notes = Make();
  log::CaptureLog logs(log::Level::kError);
  notes.TryCreateNotification("job", "error", "s");
  ASSERT_FALSE(logs.lines().empty());
  EXPECT_EQ(logs.messages().back(), "create notification");
  EXPECT_THAT(logs.lines().back(), HasSubstr("component=notify error="));
  EXPECT_THAT(logs.lines().back(), HasSubstr("full disk"));
  EXPECT_TRUE(Dispatched().empty());
  auto count = store_.q().NotificationRecipient.Count();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);
}

TEST_F(NotificationsTest, RecentLimits) {
  auto alice = AddUser("alice");
  auto notes = Make();
  // More than the highest limit of 100, so each result size below comes from the limit and never
  // from running out of rows.
  auto ids = CreateMany(notes, 120);
  struct Case {
    int limit;
    std::size_t want;
  };
  // 0, -5 and 500 are out of range and fall back to 20; 100 and 1 are the edges that must still be
  // honoured.
  for (auto c : {Case{0, 20}, Case{-5, 20}, Case{500, 20}, Case{100, 100}, Case{1, 1}, Case{37, 37}}) {
    auto got = notes.GetRecentForUser(alice, c.limit);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), c.want) << "limit " << c.limit;
    EXPECT_EQ(*got->front().notification.ID, ids.back()) << "newest first";
  }
}

TEST_F(NotificationsTest, ListPagingAndFilters) {
  auto alice = AddUser("alice");
  auto bob = AddUser("bob");
  auto notes = Make();
  auto ids = CreateMany(notes, 60, "job", /*even_seen=*/true);  // 30 job, 30 system, alternating
  // Positions 0 and 2 are "job" and position 1 is "system", so Alice has 2 seen and 28 unseen
  // jobs, and 3 seen in all.
  ASSERT_TRUE(notes.MarkSeen(alice, {ids[0], ids[2], ids[1]}));  // two job, one system

  struct Case {
    int page, size;
    std::string category;
    std::optional<bool> seen;
    std::size_t items;
    std::int64_t total;
  };
  // Sizes 0 and 201 both become 50. Page 2 of 50 holds the remaining 10, and page 4 of 20 starts
  // at offset 60, so it is empty while the total stays 60.
  for (const auto& c : {Case{1, 0, "", {}, 50, 60}, Case{1, 201, "", {}, 50, 60}, Case{2, 50, "", {}, 10, 60},
                        Case{4, 20, "", {}, 0, 60}, Case{1, 200, "job", false, 28, 28},
                        Case{1, 200, "job", true, 2, 2}, Case{1, 200, "", true, 3, 3}}) {
    auto got = notes.ListForUser(alice, c.page, c.size, c.category, "", c.seen);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->items.size(), c.items) << c.page << "/" << c.size << " " << c.category;
    EXPECT_EQ(got->total, c.total) << c.page << "/" << c.size << " " << c.category;
  }
  // Page 0 must give the same rows as page 1. With 60 notifications, item i of the first page is
  // ids[59 - i].
  auto page0 = notes.ListForUser(alice, 0, 10, "", "", std::nullopt);
  auto page1 = notes.ListForUser(alice, 1, 10, "", "", std::nullopt);
  ASSERT_TRUE(page0 && page1);
  ASSERT_EQ(page0->items.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(page0->items[i].notification.ID, page1->items[i].notification.ID);
    EXPECT_EQ(*page1->items[i].notification.ID, ids[59 - i]);
  }
  // CreateMany stores everything as "info", so this filter matches nothing, and that is a valid
  // empty page.
  auto severity = notes.ListForUser(alice, 1, 10, "", "error", std::nullopt);
  ASSERT_TRUE(severity);
  EXPECT_EQ(severity->total, 0);
  auto bobs = notes.ListForUser(bob, 1, 200, "job", "", false);
  ASSERT_TRUE(bobs);
  EXPECT_EQ(bobs->total, 30);  // alice's marks are hers
}

// Walks Alice through seen and removed marks while Bob's count has to stay at 3.
TEST_F(NotificationsTest, SeenAndRemovedMarksArePerUser) {
  auto alice = AddUser("alice");
  auto bob = AddUser("bob");
  auto notes = Make();
  auto ids = CreateMany(notes, 3);
  auto unseen = [&](std::int64_t user) {
    auto n = notes.CountUnseenForUser(user);
    EXPECT_TRUE(n);
    // A failed count becomes -1, which equals no expected value.
    return n.value_or(-1);
  };
  auto row = [&](std::int64_t user, std::int64_t id) {
    auto& r = store_.q().NotificationRecipient;
    auto got = r.Where(r.UserID.Eq(user), r.NotificationID.Eq(id)).First();
    EXPECT_TRUE(got);
    return got.value_or(db::models::NotificationRecipient{});
  };

  EXPECT_EQ(unseen(alice), 3);
  // 9999 belongs to no notification; it must neither fail the call nor keep ids[0] from being
  // marked.
  ASSERT_TRUE(notes.MarkSeen(alice, {ids[0], 9999}));
  const base::Time first_seen = clock_.Now();
  EXPECT_EQ(row(alice, ids[0]).SeenAt, first_seen);
  EXPECT_EQ(unseen(alice), 2);
  clock_.Advance(5s);
  ASSERT_TRUE(notes.MarkSeen(alice, {ids[0]}));
  // Marking again moves the time forward by the 5 seconds, unlike removal below, which keeps its
  // first time.
  EXPECT_EQ(row(alice, ids[0]).SeenAt, first_seen + 5s);
  EXPECT_EQ(unseen(alice), 2);
  ASSERT_TRUE(notes.MarkSeen(alice, {}));

  ASSERT_TRUE(notes.MarkRemoved(alice, {ids[1]}));
  const base::Time removed = clock_.Now();
  clock_.Advance(5s);
  ASSERT_TRUE(notes.MarkRemoved(alice, {ids[1]}));
  EXPECT_EQ(row(alice, ids[1]).RemovedAt, removed);
  // Of three, ids[0] is seen and ids[1] removed while unseen, which leaves ids[2].
  EXPECT_EQ(unseen(alice), 1);
  ASSERT_TRUE(notes.MarkSeen(alice, {ids[1]}));  // a removed row may be marked, and stays hidden
  auto recent = notes.GetRecentForUser(alice, 100);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ(recent->at(0).notification.ID, ids[2]);
  EXPECT_FALSE(recent->at(0).seen);
  EXPECT_EQ(recent->at(1).notification.ID, ids[0]);
  EXPECT_TRUE(recent->at(1).seen);
  auto listed = notes.ListForUser(alice, 1, 50, "", "", std::nullopt);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->total, 2);
  EXPECT_EQ(unseen(bob), 3);

  // Recipient rows are written when a notification is assigned, so a later account has none for
  // the earlier ones.
  auto carol = AddUser("carol");  // came after: sees none of the older ones
  EXPECT_EQ(unseen(carol), 0);
  auto carols = notes.GetRecentForUser(carol, 20);
  ASSERT_TRUE(carols);
  EXPECT_TRUE(carols->empty());
  auto carol_list = notes.ListForUser(carol, 1, 50, "", "", std::nullopt);
  ASSERT_TRUE(carol_list);
  EXPECT_EQ(carol_list->total, 0);
}

// Compares the forms for one record: the document and the list item write null for a missing
// origin and data, while the pushed item leaves the keys out.
TEST(NotificationJsonTest, FormsKeepOrNullOriginAndData) {
  Notification n;
  n.ID = 42;
  n.CreatedAt = *base::ParseRFC3339("2026-03-01T10:00:00Z");
  n.Category = "system";
  n.Severity = "error";
  n.Subject = "HTTP server failed to start";
  EXPECT_EQ(base::DumpJson(NotificationJSON(n)),
            "{\"id\":42,\"createdAt\":\"2026-03-01T10:00:00Z\",\"category\":\"system\",\"severity\":\"error\","
            "\"subject\":\"HTTP server failed to start\",\"origin\":null,\"data\":null}");
  EXPECT_EQ(base::DumpJson(UserNotificationJSON({n, true})),
            "{\"id\":42,\"createdAt\":\"2026-03-01T10:00:00Z\",\"category\":\"system\",\"severity\":\"error\","
            "\"subject\":\"HTTP server failed to start\",\"origin\":null,\"data\":null,\"seen\":true}");
  // A delta of 0 drops the unseenDelta key from the event.
  EXPECT_EQ(base::DumpJson(NotificationEvent(n, 0)),
            "{\"id\":42,\"item\":{\"id\":42,\"createdAt\":\"2026-03-01T10:00:00Z\",\"category\":\"system\","
            "\"severity\":\"error\",\"subject\":\"HTTP server failed to start\",\"seen\":false}}");
  n.Origin = "here";
  // The byte 0xFF is not valid UTF-8. Dumping must not fail on it but write the replacement
  // character U+FFFD, the bytes EF BF BD in the expected text. The keys are again given unsorted
  // and come out as b, message.
  n.Data = base::Json{{"message", "bad \xff byte"}, {"b", 1}};
  EXPECT_EQ(base::DumpJson(NotificationWire(n)),
            "{\"id\":42,\"createdAt\":\"2026-03-01T10:00:00Z\",\"category\":\"system\",\"severity\":\"error\","
            "\"subject\":\"HTTP server failed to start\",\"origin\":\"here\",\"data\":{\"b\":1,"
            "\"message\":\"bad \xef\xbf\xbd byte\"},\"seen\":false}");
}

}  // namespace
}  // namespace orvalis::notify
