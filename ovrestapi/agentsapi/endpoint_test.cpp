/*
 * Drives the agent endpoint over real sockets: a TestAgent dials the agent port with a signed
 * token, and the tests then look at the registry, the agent row, the activity rows and the
 * captured log. The server works on other threads, so the tests poll with a bound for what must
 * happen and sleep a fixed time where something must not happen. Row times come from the fixture's
 * clock_, which a test moves by hand, while the keep-alive tests run in real time. SeedAgent has
 * to come before Dial, because the token is checked against the stored public key.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/agentmux/ws_conn.h"
#include "internal/log/log_capture.h"
#include "internal/testagent/test_agent.h"
#include "ovrestapi/agentsapi/agents_fixture.h"
#include "ovrestapi/agentsapi/internal.h"

namespace orvalis::agentsapi {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testagent::Behaviour;
using testagent::ReceivedFrame;
using testagent::TestAgent;

// Mounts the agent endpoint on the fixture's router and adds the dialling and polling helpers. The
// wait helpers give up after about 5 s, 500 turns of 10 ms, and return false instead of hanging,
// so callers assert on their result.
class EndpointTest : public AgentsFixture {
 protected:
  void Routes(router::Router& r) override { agentWSRouter(r, env_); }

  std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  }
  base::OrderedJson Claims(const std::string& uuid, const std::string& name = "build-01") {
    // The expiry is counted from clock_ at the time of the call, so claims are best built afresh
    // for each dial once a test has moved the clock.
    return {{"uuid", uuid}, {"name", name}, {"exp", NowSeconds() + 60}};
  }
  // With read set to false the agent takes no frames off its socket and therefore answers no
  // pings, which the keep-alive test relies on.
  base::Result<std::unique_ptr<TestAgent>> Dial(const base::OrderedJson& claims, bool read = true) {
    return TestAgent::Connect({.port = agent_port_, .token = key_.Sign(claims), .read = read});
  }
  // Waits until the registry holds (or no longer holds) the agent.
  bool WaitRegistered(const std::string& uuid, bool present = true) {
    for (int i = 0; i < 500; ++i) {
      if ((manager_->Get(uuid) != nullptr) == present) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool WaitActivity(std::size_t n) {
    // Returns as soon as n rows exist, so more may still follow. A test that wants to show that no
    // further row comes has to sleep afterwards.
    for (int i = 0; i < 500 && Activity().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return Activity().size() >= n;
  }
  db::models::Agent Row(const std::string& uuid) {
    auto& q = store_.q();
    return q.Agent.Where(q.Agent.UUID.Eq(uuid)).First().value();
  }

  testagent::AgentKey key_;
};

TEST_F(EndpointTest, ConnectRegistersAndRecordsTheAgent) {
  SeedAgent("u-1", key_.PublicKeyBase64());
  log::CaptureLog log(log::Level::kInfo);
  auto claims = Claims("u-1");
  // The padding checks the trimming: the row below must hold 1.4.0 without the spaces.
  claims["version"] = " 1.4.0 ";
  claims["os"] = "linux";
  claims["arch"] = 64;  // not a text: counts as absent
  auto agent = Dial(claims);
  ASSERT_TRUE(agent) << agent.error().message();
  // The handler's last act is its log record.
  for (int i = 0; i < 500 && !log.Contains("agent ws connected"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(WaitRegistered("u-1"));
  ASSERT_TRUE(WaitActivity(1));
  EXPECT_EQ(Activity(), std::vector<std::string>{"0|Agent connected|Agent: build-01 (u-1)|"});

  // The row needs no polling, because the handler updates it before it writes the log record
  // awaited above.
  auto row = Row("u-1");
  EXPECT_EQ(row.LastSeenIP, std::optional<std::string>("127.0.0.1"));
  // Exact equality holds because clock_ has not moved since the dial.
  EXPECT_EQ(row.LastSeenAt, clock_.Now());
  EXPECT_EQ(row.Version, std::optional<std::string>("1.4.0"));
  EXPECT_EQ(row.Os, std::optional<std::string>("linux"));
  // A claim of the wrong type and a missing one both end as an empty string, not as null.
  EXPECT_EQ(row.Arch, std::optional<std::string>(""));
  EXPECT_EQ(row.RunningUser, std::optional<std::string>(""));
  EXPECT_TRUE(log.Contains("msg=\"agent ws connected\" component=agent-ws op=connect agent=build-01 id=u-1 remote=127.0.0.1:"));
  EXPECT_TRUE(log.Contains("msg=\"agent connected\" component=agentmux op=register id=u-1 agent=build-01"));

  // A request crosses the real socket and its reply comes back by id.
  (*agent)->SetBehaviour("sql.query", {.kind = Behaviour::kCanned, .reply_type = "sql.query.ok",
                                       .reply_payload = Json{{"rowsCount", 1}}});
  auto reply = manager_->Get("u-1")->Request(base::Context::Background(), "sql.query",
                                             base::OrderedJson{{"sql", "select 1"}});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->type, "sql.query.ok");
  EXPECT_EQ(reply->payload, R"({"rowsCount":1})");
  EXPECT_EQ((*agent)->Requests("sql.query").at(0).payload, (Json{{"sql", "select 1"}}));
  // Frames are never logged, at any level.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("select 1"), std::string::npos) << line;
}

// The refusals come from different stages: a blank or missing name gives 400, a malformed token
// 401, and a good token on the HTTPS port 404. The registry and the activity list must still be
// empty afterwards, which shows that none of them got as far as registration.
TEST_F(EndpointTest, RefusalsOpenNoSocket) {
  SeedAgent("u-1", key_.PublicKeyBase64());
  auto blank = Dial(Claims("u-1", "   "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "handshake: status 400");
  auto nameless = Claims("u-1");
  nameless.erase("name");
  EXPECT_EQ(Dial(nameless).error().message(), "handshake: status 400");
  EXPECT_EQ(TestAgent::Connect({.port = agent_port_, .token = "x.y.z"}).error().message(), "handshake: status 401");
  EXPECT_EQ(TestAgent::Connect({.port = https_port_, .token = key_.Sign(Claims("u-1"))}).error().message(),
            "handshake: status 404");
  EXPECT_TRUE(manager_->List().empty());
  EXPECT_TRUE(Activity().empty());

  // A valid token on a request that is no handshake: the frame's own 400.
  log::CaptureLog log;
  auto res = OnAgentPort("GET", "/agent/connect", {}, {{"Authorization", "Bearer " + key_.Sign(Claims("u-1"))}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  // The client can have its answer before the server has written the log record, hence the wait.
  for (int i = 0; i < 300 && !log.Contains("ws upgrade failed"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(log.Contains("level=ERROR msg=\"ws upgrade failed\" component=agent-ws op=upgrade error="));
  EXPECT_TRUE(manager_->List().empty());
}

// A second connection with the same uuid replaces the first. The old socket is closed, but the
// agent itself is still there, so its end must not be recorded as a disconnect.
TEST_F(EndpointTest, ReplacementAndDrop) {
  SeedAgent("u-1", key_.PublicKeyBase64());
  auto first = Dial(Claims("u-1"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitActivity(1));
  auto second = Dial(Claims("u-1"));
  ASSERT_TRUE(second);
  EXPECT_TRUE((*first)->WaitClosed());
  ASSERT_TRUE(WaitActivity(2));
  std::this_thread::sleep_for(100ms);  // a disconnect row would show by now
  EXPECT_EQ(Activity(), (std::vector<std::string>{"0|Agent connected|Agent: build-01 (u-1)|",
                                                  "0|Agent connected|Agent: build-01 (u-1)|"}));

  // Only the drop of the current connection counts, and alerts only when asked.
  struct Case {
    const char* name;
    std::optional<bool> alert;
    std::size_t notifications;
  };
  const Case cases[] = {{"alert unset", std::nullopt, 0}, {"alert off", false, 0}, {"alert on", true, 1}};
  std::unique_ptr<TestAgent> current = std::move(*second);
  for (const auto& c : cases) {
    {
      // The lock is needed because server threads use the same fixture state. Clearing before the
      // next dial lets each case count just its own rows and notifications.
      std::lock_guard lock(mu_);
      settings_.AlertOnAgentLost = c.alert;
      notifications_.clear();
      activity_.clear();
    }
    // The first case uses up the replacement connection from above. The later ones find current
    // empty, since it is reset at the end of each turn, and dial again.
    if (!current) {
      auto again = Dial(Claims("u-1"));
      ASSERT_TRUE(again) << c.name;
      current = std::move(*again);
      ASSERT_TRUE(WaitActivity(1)) << c.name;
    }
    ASSERT_TRUE(WaitRegistered("u-1")) << c.name;
    current->CloseAbruptly();
    ASSERT_TRUE(WaitRegistered("u-1", false)) << c.name;
    // This asks whether alert is set, not whether it is true. The unset case comes first and
    // reuses a connection, so it sees one row, the disconnect; "alert off" and "alert on" have
    // dialled anew and see a connect row as well, which makes two.
    ASSERT_TRUE(WaitActivity(c.alert ? 2 : 1)) << c.name;
    // OnDisconnect notifies after it has written the activity row, so a notification may still be
    // on its way when the wait above returns.
    std::this_thread::sleep_for(50ms);
    auto rows = Activity();
    EXPECT_EQ(std::count(rows.begin(), rows.end(), "0|Agent disconnected|Agent: build-01 (u-1)|"), 1) << c.name;
    auto notes = Notifications();
    ASSERT_EQ(notes.size(), c.notifications) << c.name;
    if (!notes.empty()) {
      EXPECT_EQ(notes[0].name, "system|error|Agent disconnected");
      EXPECT_EQ(notes[0].payload, (Json{{"agent_id", "u-1"}, {"agent_name", "build-01"}}));
    }
    current.reset();
  }
}

// Sends one reply of exactly the limit and one that is a single byte longer. The first must arrive
// whole; the second must fail the waiting request and close the socket with 1009, the WebSocket
// code for a message that is too big.
TEST_F(EndpointTest, MessageSizeLimitOverTheSocket) {
  SeedAgent("u-1", key_.PublicKeyBase64());
  auto agent = Dial(Claims("u-1"));
  ASSERT_TRUE(agent);
  ASSERT_TRUE(WaitRegistered("u-1"));
  auto conn = manager_->Get("u-1");
  auto reply_of = [](const std::string& id, std::size_t total) {
    std::string head = R"({"type":"sql.query.ok","id":")" + id + R"(","payload":")";
    // The 2 stands for the closing quote and brace, so the whole frame, id included, is exactly
    // total bytes long.
    return head + std::string(total - head.size() - 2, 'x') + "\"}";
  };
  (*agent)->SetBehaviour("sql.query", {.kind = Behaviour::kNoReply});
  for (std::size_t size : {agentmux::WsConn::kMaxMessageBytes, agentmux::WsConn::kMaxMessageBytes + 1}) {
    // Request blocks until a reply comes, so it runs on its own thread. This thread first has to
    // learn the request's id from the frame the agent received, because a reply is matched by id.
    auto pending = std::async(std::launch::async,
                              [&] { return conn->Request(base::Context::Background(), "sql.query", nullptr); });
    // The agent keeps the requests it has received, so the second turn has to wait for two.
    const std::size_t want = size == 1048576 ? 1u : 2u;
    for (int i = 0; i < 500 && (*agent)->Requests("sql.query").size() < want; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ((*agent)->Requests("sql.query").size(), want);
    (*agent)->SendText(reply_of((*agent)->Requests("sql.query").back().id, size));
    auto result = pending.get();
    if (size == 1048576) {
      ASSERT_TRUE(result) << result.error().message();
      // The payload is kept as JSON text, quotes included. The literal counts the 42 bytes around
      // it and 36 is the length of the UUID used as id, so a frame of 1048576 bytes leaves
      // 1048498.
      EXPECT_EQ(result->payload.size(), size - std::string(R"({"type":"sql.query.ok","id":"","payload":})").size() - 36);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "agent connection closed: a message exceeded 1048576 bytes");
    }
  }
  auto close = (*agent)->WaitFor([](const ReceivedFrame& f) { return f.kind == ReceivedFrame::kClose; });
  ASSERT_TRUE(close);
  EXPECT_EQ(close->close_code, 1009);
}

// When the caller's context ends, the agent is told to stop: a sql.cancel goes out with the id of
// the abandoned request, here even for a shell.run, and with no payload.
TEST_F(EndpointTest, CallerGivingUpSendsCancel) {
  SeedAgent("u-1", key_.PublicKeyBase64());
  auto agent = Dial(Claims("u-1"));
  ASSERT_TRUE(agent);
  ASSERT_TRUE(WaitRegistered("u-1"));
  (*agent)->SetBehaviour("shell.run", {.kind = Behaviour::kNoReply});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto lost = manager_->Get("u-1")->Request(ctx, "shell.run", base::OrderedJson{{"command", "sleep 10"}});
  EXPECT_EQ(lost.error().message(), "context deadline exceeded");
  auto cancelled = (*agent)->WaitForType("sql.cancel");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->id, (*agent)->Requests("shell.run").at(0).id);
  EXPECT_TRUE(cancelled->payload.is_null());
}

TEST_F(EndpointTest, PongRefreshesTheRow) {
  SeedAgent("u-1", key_.PublicKeyBase64());
  auto agent = Dial(Claims("u-1"));
  ASSERT_TRUE(agent);
  ASSERT_TRUE(WaitRegistered("u-1"));
  // Moves the clock so that the pong's time differs from the one written on connect. Without this
  // step the check below would pass with no write at all.
  clock_.Advance(5s);
  (*agent)->SendPong();  // the first pong always writes
  // The write runs on the registry's pool, so the row changes some time after the pong was sent.
  for (int i = 0; i < 300 && Row("u-1").LastSeenAt != clock_.Now(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Row("u-1").LastSeenAt, clock_.Now());
}

TEST(PongThrottle, OneWritePerThirtySeconds) {
  detail::PongThrottle throttle;
  const base::Time t0{std::chrono::seconds(1'000)};
  struct Step {
    std::chrono::seconds at;
    bool due;
  };
  // Pongs every 10 s.
  const Step steps[] = {{0s, true}, {10s, false}, {20s, false}, {30s, true}, {40s, false}, {50s, false},
                        {60s, true}, {89s, false}, {90s, true}};
  // The steps run in order on one throttle, as each accepted one starts a new interval. The pong
  // at 89 s is 29 s after the write at 60 s and is held back; the one at 90 s is exactly 30 s
  // after it and passes.
  for (const auto& s : steps) EXPECT_EQ(throttle.Due(t0 + s.at), s.due) << s.at.count();
}

class KeepAliveTest : public EndpointTest {
 protected:
  // Short timings let a dead connection show within a test's patience. They are set in the
  // constructor, which googletest runs before SetUp.
  KeepAliveTest() { timings_ = {.ping_interval = 100ms, .write_limit = 1s, .ping_limit = 100ms}; }
};

TEST_F(KeepAliveTest, OnlyPingsAndPongsKeepAnAgent) {
  SeedAgent("u-1", key_.PublicKeyBase64());
  SeedAgent("u-2", key_.PublicKeyBase64());
  // Never reading, so never answering a ping, but sending data all along.
  auto silent = Dial(Claims("u-1"), false);
  ASSERT_TRUE(silent);
  ASSERT_TRUE(WaitRegistered("u-1"));
  // Never reading either, but pinging on its own.
  auto pinging = Dial(Claims("u-2"), false);
  ASSERT_TRUE(pinging);
  ASSERT_TRUE(WaitRegistered("u-2"));
  auto start = std::chrono::steady_clock::now();
  // Both agents send every 40 ms and differ only in what they send, data or pings. The 3 s cap
  // ends the loop if the silent agent is never dropped, and the check after it then fails.
  while (manager_->Get("u-1") && std::chrono::steady_clock::now() - start < 3s) {
    (*silent)->SendText(R"({"type":"x","id":"stray"})");
    (*pinging)->SendPing();
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_EQ(manager_->Get("u-1"), nullptr);
  // The first ping is due after 100 ms, so this lower bound shows that the agent was given time to
  // answer and was not cut off at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  // Ten turns of 40 ms are four more ping intervals, so the pinging agent has to outlive the
  // silent one by a clear margin.
  for (int i = 0; i < 10; ++i) {
    (*pinging)->SendPing();
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_NE(manager_->Get("u-2"), nullptr);

  // An agent that reads answers the server's pings; the first comes one
  // interval after registration.
  SeedAgent("u-3", key_.PublicKeyBase64());
  auto reading = Dial(Claims("u-3"));
  ASSERT_TRUE(reading);
  auto ping = (*reading)->WaitFor([](const ReceivedFrame& f) { return f.kind == ReceivedFrame::kPing; });
  ASSERT_TRUE(ping);
  // Five more ping intervals pass in which the test sends nothing for this agent, so its answers
  // to the pings have to keep it registered.
  std::this_thread::sleep_for(500ms);
  EXPECT_NE(manager_->Get("u-3"), nullptr);
}

}  // namespace
}  // namespace orvalis::agentsapi
