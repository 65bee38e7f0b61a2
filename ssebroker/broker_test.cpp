/*
 * Runs a live Broker behind a loopback server and checks what real clients read from their
 * streams, mostly once over plain HTTP and once over TLS. A test opens streams on /sse, waits
 * until the broker counts them, publishes, and compares the frames that come back, using a later
 * event as proof that nothing else arrived before it. Sessions end on the server side some time
 * after a client goes away, so tests wait for the new session count before they publish or open
 * again. Event ids are predictable because each test has its own broker, whose counter starts from
 * zero.
 */
#include "ssebroker/broker.h"

#include <atomic>
#include <numeric>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "restframe/frame_fixture.h"
#include "ssebroker/addressing.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvalis::ssebroker {
namespace {

using restframe::ClientRequest;
using restframe::TestClient;
using testing::HasSubstr;

// Fields a frame does not carry keep their defaults, so a retry frame parses to id 0 with an empty
// event name.
struct Frame {
  std::int64_t id = 0;
  std::string event;
  std::string data;
  bool keep_alive = false;
};

// Expects one whole frame whose lines all end in a newline, because the scan resumes at eol + 1.
// From "id: 6\nevent: fresh\n\n" it takes id 6 and event "fresh"; the blank closing line matches
// no prefix and is skipped.
Frame Parse(const std::string& chunk) {
  Frame f;
  if (chunk == ": keep-alive\n\n") {
    f.keep_alive = true;
    return f;
  }
  std::size_t pos = 0;
  while (pos < chunk.size()) {
    auto eol = chunk.find('\n', pos);
    std::string line = chunk.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.starts_with("id: ")) f.id = std::stoll(line.substr(4));
    if (line.starts_with("event: ")) f.event = line.substr(7);
    if (line.starts_with("data: ")) f.data = line.substr(6);
  }
  return f;
}

class BrokerTest : public testing::TestWithParam<bool> {
 protected:
  BrokerTest() : broker(Options()) {}
  static BrokerOptions Options() {
    BrokerOptions o;
    // Short enough for an idle stream to show a keep-alive within the 3-second read below.
    o.keep_alive = std::chrono::milliseconds(300);
    // The slow-client test depends on this size: its batches of 20 must fit while a stalled stream
    // must overflow.
    o.queue_capacity = 50;
    return o;
  }
  void SetUp() override {
    // The test's identity headers stand in for the session middleware.
    lb.frame->router().GET("/sse", {[this](router::RequestContext& c) {
      const auto& h = c.request().headers;
      // Tests for presence, not content, so an empty X-Uid still reaches the broker's own check
      // and its 400 answer.
      if (h.Has("X-Uid")) return broker.NewSessionWithUID(c, std::string(h.Get("X-Key")), std::string(h.Get("X-Uid")));
      // atoll gives 0 for text that does not start with a number, so such a user id is treated
      // like user 0.
      NewSession(c, std::string(h.Get("X-Key")), std::atoll(std::string(h.Get("X-User")).c_str()),
                 h.Get("X-Admin") == "1", broker);
    }});
    lb.Start();
  }
  bool tls() const { return GetParam(); }

  // Opens a stream and reads its retry frame.
  std::unique_ptr<TestClient> Open(const std::string& key, int user, bool admin = false,
                                   std::optional<std::string> last_id = std::nullopt) {
    auto client = TestClient::Connect(lb.Port(tls()), tls());
    // Checks here are EXPECT because the ASSERT macros return without a value, which a function
    // returning a client cannot do.
    EXPECT_TRUE(client) << client.error().message();
    ClientRequest req{.target = "/sse", .headers = {{"X-Key", key}, {"X-User", std::to_string(user)}, {"X-Admin", admin ? "1" : "0"}}};
    if (last_id) req.headers.emplace_back("Last-Event-ID", *last_id);
    auto head = (*client)->OpenStream(req);
    EXPECT_TRUE(head) << head.error().message();
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(head->Header("Cache-Control"), "no-cache");
    EXPECT_EQ(head->Header("Connection"), "keep-alive");
    EXPECT_FALSE(head->HasHeader("Access-Control-Allow-Origin"));
    auto retry = (*client)->ReadChunk(std::chrono::seconds(5));
    EXPECT_TRUE(retry) << retry.error().message();
    EXPECT_EQ(*retry, "retry: 15000\n\n");
    // Having read the retry frame is not taken as proof that the session is listed; waiting for
    // the count makes an event sent right after Open reach this stream.
    WaitSessions(++open_);
    return std::move(*client);
  }
  void WaitSessions(std::size_t n) {
    // Polls for about 3 seconds at most. A failed ASSERT leaves this helper only, not the calling
    // test, and open_ then keeps its old value.
    for (int i = 0; i < 300 && broker.SessionCount() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(broker.SessionCount(), n);
    // Open waits for open_ + 1, so a test that drops a stream must call this with the lower count
    // before opening another.
    open_ = n;
  }
  // The next event frame, skipping keep-alive comments.
  Frame Next(TestClient& c) {
    for (int i = 0; i < 50; ++i) {
      auto chunk = c.ReadChunk(std::chrono::seconds(5));
      // A failed read becomes an event name in angle brackets, so comparisons fail with a readable
      // reason and a test can expect "<closed>" outright.
      if (!chunk) return Frame{.event = "<" + chunk.error().message() + ">"};
      Frame f = Parse(*chunk);
      if (!f.keep_alive) return f;
    }
    return Frame{.event = "<only keep-alives>"};
  }
  // Sends a broadcast marker and checks it is the next thing the client gets.
  void ExpectNothingBut(TestClient& c, const std::string& marker) { EXPECT_EQ(Next(c).event, marker); }

  // Members are destroyed in reverse order, so lb and its route, which uses this broker, go first.
  Broker broker;  // outlives the frame's streams
  restframe::LoopbackFrame lb;
  std::size_t open_ = 0;
};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, BrokerTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST_P(BrokerTest, EventsInOrderToEveryStreamAndKeepAlive) {
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 1; i <= 3; ++i) clients.push_back(Open("k" + std::to_string(i), i));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(broker.BroadcastEvent("job_progress", {{"n", i}, {"text", "line\nbreak <b>"}}));
  }
  for (auto& c : clients) {
    for (int i = 0; i < 20; ++i) {
      auto chunk = c->ReadChunk(std::chrono::seconds(5));
      ASSERT_TRUE(chunk) << chunk.error().message();
      if (*chunk == ": keep-alive\n\n") {
        // A keep-alive may fall between events; stepping back repeats the same index for the next
        // chunk.
        --i;
        continue;
      }
      EXPECT_EQ(*chunk, fmt::format("id: {}\nevent: job_progress\ndata: {{\"n\":{},\"text\":\"line\\nbreak \\u003cb\\u003e\"}}\n\n",
                                    i + 1, i));
    }
  }
  // Idle streams get a keep-alive comment on their own rhythm.
  for (auto& c : clients) {
    auto chunk = c->ReadChunk(std::chrono::seconds(3));
    ASSERT_TRUE(chunk) << chunk.error().message();
    EXPECT_EQ(*chunk, ": keep-alive\n\n");
  }
}

TEST_P(BrokerTest, ReplayAfterReconnect) {
  auto a = Open("ka", 1);
  ASSERT_TRUE(broker.BroadcastEvent("e1", {{"n", 1}}));             // 1
  ASSERT_TRUE(SendUserIDEvent(1, "mine", {{"n", 2}}, broker));     // 2, to session ka
  ASSERT_TRUE(SendUserIDEvent(2, "other", {{"n", 3}}, broker));    // 3, to nobody connected
  ASSERT_TRUE(broker.BroadcastEvent("e4", {{"n", 4}}));             // 4
  EXPECT_EQ(Next(*a).id, 1);
  EXPECT_EQ(Next(*a).id, 2);
  EXPECT_EQ(Next(*a).id, 4);
  a.reset();
  // Event 5 must find no session of user 1; sent before the old one is removed, it could still be
  // addressed to ka and show up in the replay.
  WaitSessions(0);
  ASSERT_TRUE(SendUserIDEvent(1, "missed", {{"n", 5}}, broker));   // 5: no stream of user 1 is open
  ASSERT_TRUE(broker.BroadcastEvent("e6", {{"n", 6}}));             // 6

  // Reconnecting after id 1: what was broadcast or addressed to this session
  // id, in id order, before any live event.
  auto again = Open("ka", 1, false, "1");
  ASSERT_TRUE(broker.BroadcastEvent("live", {{"n", 7}}));
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(Next(*again).id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 4, 6, 7}));

  // Session kz was not addressed by 2, 3 or 5, so even a request from -5 yields just 1, 4, 6 and
  // 7. An absent, non-numeric or overflowing id replays nothing, and neither does one at or past
  // the counter.
  struct Case {
    std::optional<std::string> last;
    std::vector<std::int64_t> replayed;
  } cases[] = {
      {std::nullopt, {}},
      {"abc", {}},
      {"=counter", {}},
      {"=counter+5", {}},
      {"99999999999999999999", {}},
      {"-5", {1, 4, 6, 7}},  // bounded by what the history holds
      {"5", {6, 7}},
  };
  for (const auto& c : cases) {
    std::optional<std::string> last = c.last;
    // Filled in per case because each marker moves the counter on.
    if (last == "=counter") last = std::to_string(broker.LastEventID());
    if (last == "=counter+5") last = std::to_string(broker.LastEventID() + 5);
    auto other = Open("kz", 9, false, last);
    std::string marker = "marker" + c.last.value_or("none");
    // Replay precedes live events, so whatever arrives before this marker was replayed.
    ASSERT_TRUE(broker.BroadcastEvent(marker, {}));
    std::vector<std::int64_t> got;
    while (true) {
      Frame f = Next(*other);
      if (f.event == marker || f.event.starts_with("<")) break;
      if (!f.event.starts_with("marker")) got.push_back(f.id);  // markers of earlier cases replay too
    }
    EXPECT_EQ(got, c.replayed) << c.last.value_or("absent");
    // Keeps the older stream in step: it receives each marker live and must have nothing else
    // waiting.
    EXPECT_EQ(Next(*again).event, marker);
    other.reset();
    WaitSessions(1);
  }
}

// A browser reconnecting while events flow: between choosing the replay and
// joining the live list nothing may fall through or arrive twice.
TEST_P(BrokerTest, ReconnectsRacingAPublisherGetEveryEventOnceInOrder) {
  // The reader's progress in last throttles the publisher and is also the Last-Event-ID of the
  // next connection; seen is touched by the test thread alone.
  std::atomic<bool> stop{false}, finished{false};
  std::vector<std::int64_t> seen;
  std::atomic<std::int64_t> last{0};
  std::thread publisher([&] {
    for (int i = 1; i <= 100'000 && !stop; ++i) {
      // Stays within what the history holds for the reader's replays.
      while (i - last > 2000 && !stop) std::this_thread::sleep_for(std::chrono::microseconds(100));
      // The publisher is the sole sender on a fresh broker, so i equals the event's id.
      ASSERT_TRUE(broker.BroadcastEvent("tick", {{"i", i}}));
      auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(10);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    finished = true;
  });
  // Each connection replays what came during the reconnect, then reads a few
  // live events and goes away; the last one reads to the end.
  auto connect = [&](int live_frames) {
    auto client = TestClient::Connect(lb.Port(tls()), tls());
    ASSERT_TRUE(client) << client.error().message();
    // Read before the request goes out, so ids up to here count as backlog. With last at 40,
    // live_from at 100 and live_frames 3, frames 41 to 100 are recorded without counting and the
    // connection ends after 103.
    std::int64_t live_from = broker.LastEventID();
    ClientRequest req{.target = "/sse", .headers = {{"X-Key", "k"}, {"X-User", "1"}}};
    req.headers.emplace_back("Last-Event-ID", std::to_string(last.load()));
    auto head = (*client)->OpenStream(req);
    ASSERT_TRUE(head) << head.error().message();
    for (int live = 0; live < live_frames;) {
      auto chunk = (*client)->ReadChunk(std::chrono::seconds(5));
      if (!chunk) return;  // closed for a full queue: the next connection replays
      Frame f = Parse(*chunk);
      // Also passes over the retry and keep-alive frames, which parse to an empty event name.
      if (f.event == "tick") {
        seen.push_back(f.id);
        last = f.id;
        if (f.id > live_from) ++live;
      }
      // Outside the tick branch so that a keep-alive can end the loop too, when finished is set
      // only after the last tick was read. Testing finished first means the counter no longer
      // moves.
      if (finished && last >= broker.LastEventID()) return;
    }
  };
  for (int i = 0; i < 500; ++i) connect(1 + i % 5);
  // Also releases a publisher that is waiting for the reader to catch up, without which join would
  // hang.
  stop = true;
  publisher.join();
  while (last < broker.LastEventID() && !HasFailure()) connect(1'000'000);
  std::vector<std::int64_t> want(broker.LastEventID());
  std::iota(want.begin(), want.end(), 1);
  // Stops on a length mismatch before the long lists are compared; equal lists prove no gap, no
  // duplicate and no reordering.
  ASSERT_EQ(seen.size(), want.size());
  EXPECT_EQ(seen, want);
}

TEST_P(BrokerTest, SlowClientIsDroppedWithoutSlowingOthers) {
  auto fast = Open("kf", 1);
  auto slow = Open("ks", 2);  // never reads again
  // 2000 of these come to about 16 MB per stream. Once the network stops taking data for the
  // unread stream, its frames stay in the 50-place queue until that overflows.
  const std::string filler(8 * 1024, 'x');
  std::atomic<int> read{0};
  std::thread reader([&] {
    for (int i = 0; i < 2000; ++i, ++read) {
      Frame f = Next(*fast);
      ASSERT_EQ(f.event, "bulk") << i;
      ASSERT_EQ(f.data, fmt::format("{{\"i\":{},\"pad\":\"{}\"}}", i, filler));
    }
  });
  // Batches smaller than a queue, so only the stalled reader can fall behind.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(broker.BroadcastEvent("bulk", {{"i", i}, {"pad", filler}}));
    // After event 19 this waits until 14 are read, leaving about 6 unread; 20 more make 26, still
    // below 50. The wait gives up after about 5 seconds.
    if (i % 20 == 19) {
      for (int w = 0; w < 500 && read < i - 5; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  reader.join();
  WaitSessions(1);
  // The count alone would not tell which stream was dropped; the uid shows that the reading one
  // stayed.
  EXPECT_EQ(broker.ListActiveUIDs(""), std::vector<std::string>{"user:1"});
  EXPECT_TRUE(slow->WaitClosed(std::chrono::seconds(5)));
}

TEST_P(BrokerTest, PerUserAndPerAdminDelivery) {
  auto u1 = Open("ka", 1);
  auto u1b = Open("kb", 1);  // the same user, another sign-in
  auto adm = Open("kc", 5, true);
  auto u2 = Open("kd", 2);
  EXPECT_EQ(broker.ListActiveUIDs("admin:"), std::vector<std::string>{"admin:5"});
  // Four streams but three uids, since both sign-ins of user 1 share one, listed in the order they
  // opened.
  EXPECT_EQ(broker.ListActiveUIDs(""), (std::vector<std::string>{"user:1", "admin:5", "user:2"}));

  ASSERT_TRUE(SendUserIDEvent(1, "userUpdate", {{"id", 1}}, broker));
  ASSERT_TRUE(SendUserIDEvent(5, "notification", {{"id", 5}}, broker));  // reaches the admin form of the uid
  ASSERT_TRUE(BroadcastAdminEvent("agent_registration", {{"uuid", "x"}}, broker));
  ASSERT_TRUE(broker.BroadcastEvent("end", {}));
  EXPECT_EQ(Next(*u1).event, "userUpdate");
  EXPECT_EQ(Next(*u1b).event, "userUpdate");
  EXPECT_EQ(Next(*adm).event, "notification");
  EXPECT_EQ(Next(*adm).event, "agent_registration");
  // Each stream gets its events in order, so a wrongly delivered one would be read before "end".
  for (auto* c : {u1.get(), u1b.get(), adm.get(), u2.get()}) ExpectNothingBut(*c, "end");

  // Logout of one sign-in closes only its streams.
  ShutdownAuthkeySession("ka", broker);
  EXPECT_TRUE(u1->WaitClosed(std::chrono::seconds(3)));
  // Three left means kb survived, although it has the same uid as the closed ka.
  WaitSessions(3);
  ShutdownUserSSESessions(2, broker);
  EXPECT_TRUE(u2->WaitClosed(std::chrono::seconds(3)));
  WaitSessions(2);
  ASSERT_TRUE(broker.BroadcastEvent("still", {}));
  EXPECT_EQ(Next(*u1b).event, "still");

  // With no administrator connected nothing is created, so nothing replays.
  adm.reset();
  // The administrator's session must be gone first, or the next event would still find a recipient
  // and move the counter.
  WaitSessions(1);
  std::int64_t before = broker.LastEventID();
  ASSERT_TRUE(BroadcastAdminEvent("agent_deleted", {}, broker));
  EXPECT_EQ(broker.LastEventID(), before);
}

// A sign-out sends its reason and closes the streams at once: the reason
// must still arrive, and nothing sent after the close.
TEST_P(BrokerTest, ShutdownLetsWhatWasQueuedOutFirst) {
  auto u = Open("ka", 3);
  auto other = Open("kb", 4);
  const std::string filler(4 * 1024, 'x');
  // Ten of these plus the logout event stay well under the queue limit of 50, so an early close
  // cannot be blamed on overflow.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(SendUserIDEvent(3, "bulk", {{"i", i}, {"pad", filler}}, broker));
  ASSERT_TRUE(SendUserIDEvent(3, "logout", {{"reason", "bye"}}, broker));
  ShutdownUserSSESessions(3, broker);
  ASSERT_TRUE(SendUserIDEvent(3, "late", {}, broker));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Next(*u).event, "bulk") << i;
  Frame f = Next(*u);
  EXPECT_EQ(f.event, "logout");
  EXPECT_EQ(f.data, R"({"reason":"bye"})");
  // Reading the end of the stream straight after "logout" shows that "late" was not delivered.
  EXPECT_EQ(Next(*u).event, "<closed>");
  WaitSessions(1);
  ASSERT_TRUE(broker.BroadcastEvent("still", {}));
  EXPECT_EQ(Next(*other).event, "still");
}

TEST_P(BrokerTest, StreamsThatMustNotOpen) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {{{"X-Key", ""}, {"X-User", "3"}}, 200, ""},
      {{{"X-Key", "k"}, {"X-User", "0"}}, 200, ""},  // an admin-code sign-in
      {{{"X-Key", "k"}, {"X-Uid", ""}}, 400, R"({"code":"BadRequest","details":null,"message":"Missing uid value"})"},
  };
  // Fetch expects a finished response, so a 200 with an empty body means the request ended without
  // becoming a stream.
  for (const auto& c : cases) {
    auto res = restframe::Fetch(lb.Port(tls()), tls(), {.target = "/sse", .headers = c.headers});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
  }
  EXPECT_EQ(broker.SessionCount(), 0u);
  // With no sessions there are no uids to shut down, so the count returned is 0.
  EXPECT_EQ(ShutdownAllSSESessions(broker), 0);
}

TEST_P(BrokerTest, ShutdownClosesEveryStream) {
  auto a = Open("ka", 1);
  auto b = Open("kb", 1);
  auto c = Open("kc", 7, true);
  EXPECT_EQ(ShutdownAllSSESessions(broker), 2);  // distinct uids: admin:7 and user:1
  for (auto* s : {a.get(), b.get(), c.get()}) EXPECT_TRUE(s->WaitClosed(std::chrono::seconds(3)));
  WaitSessions(0);
  // A stop of the listeners ends streams too, at once.
  auto d = Open("kd", 2);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(tls() ? lb.frame->ShutdownHttpsServerWithTimeout(std::chrono::seconds(5), true)
                    : lb.frame->ShutdownHttpServerWithTimeout(std::chrono::seconds(5), true));
  // The stop may take up to 5 seconds; finishing within 2 shows that the open stream was ended,
  // not waited for until the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(d->WaitClosed(std::chrono::seconds(2)));
  WaitSessions(0);
}

TEST(BrokerHistoryTest, HistoryIsBoundedByCountAndAge) {
  // Lets events age without real waiting. The broker keeps a pointer to it, so it is declared
  // first and outlives the broker.
  base::FakeClock clock(base::Time(std::chrono::hours(1000)));
  BrokerOptions o;
  o.history_events = 3;
  o.history_age = std::chrono::seconds(60);
  o.clock = &clock;
  Broker broker(o);
  restframe::LoopbackFrame lb;
  lb.frame->router().GET("/sse", {[&](router::RequestContext& c) { broker.NewSessionWithUID(c, "s", "user:1"); }});
  lb.Start();
  // Five events against a limit of three leave ids 3, 4 and 5 in the history.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(broker.BroadcastEvent("e", {{"i", i}}));
  clock.Advance(std::chrono::seconds(61));
  ASSERT_TRUE(broker.BroadcastEvent("fresh", {}));  // 6; 3 to 5 are now too old
  auto client = TestClient::Connect(lb.http_port, false);
  ASSERT_TRUE(client);
  // Asking from 0 requests everything still held, so the first replayed frame reveals the oldest
  // surviving event; had age not been applied, it would be id 3.
  ASSERT_TRUE((*client)->OpenStream({.target = "/sse", .headers = {{"Last-Event-ID", "0"}}}));
  EXPECT_EQ(*(*client)->ReadChunk(std::chrono::seconds(5)), "retry: 15000\n\n");
  auto replayed = (*client)->ReadChunk(std::chrono::seconds(5));
  ASSERT_TRUE(replayed);
  EXPECT_THAT(*replayed, HasSubstr("id: 6\nevent: fresh"));
}

}  // namespace
}  // namespace orvalis::ssebroker
