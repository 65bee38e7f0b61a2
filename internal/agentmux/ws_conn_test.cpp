/*
 * Drives connections registered with a Manager over in-memory transports, with the test acting as
 * the agent. A request blocks, so Start runs it on another thread while the test waits for the
 * written frame, reads its id and sends the reply. Hook calls and captured log lines show what the
 * manager reports as connections come, are replaced and go. The fixture's timings are short so
 * that deadlines pass within a test; QueueTest lengthens them so that none interferes with a
 * stalled writer.
 */
#include "internal/agentmux/ws_conn.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/agentmux/memory_transport.h"
#include "internal/base/time_text.h"
#include "internal/log/log_capture.h"

namespace orvalis::agentmux {
namespace {

using namespace std::chrono_literals;
using base::Context;
using Frame = MemoryTransport::Frame;

// These give a read deadline of 300 ms, three ping intervals, and end a stalled write after 200
// ms.
constexpr ConnTimings kFast{.ping_interval = 100ms, .write_limit = 200ms, .ping_limit = 100ms};

base::Json Parse(const std::string& text) { return base::Json::parse(text); }

// Counts hook calls; waits for them without sleeping.
struct HookLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;

  AgentHook Hook(std::string kind) {
    return [this, kind](const std::string& uuid, const std::string& name) {
      std::lock_guard lock(mu);
      calls.push_back(kind + " " + uuid + " " + name);
      cv.notify_all();
    };
  }
  // `n` counts all calls since the fixture was built, connects included: after one connection, 2
  // means its disconnect has been reported too. Gives up after 2 s.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 2s, [&] { return calls.size() >= n; });
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class WsConnTest : public ::testing::Test {
 protected:
  explicit WsConnTest(ConnTimings timings = kFast) : manager_(timings) {
    manager_.SetOnConnect(hooks_.Hook("connect"));
    manager_.SetOnDisconnect(hooks_.Hook("disconnect"));
  }

  std::shared_ptr<WsConn> Connect(const std::shared_ptr<MemoryTransport>& t, std::string uuid = "u1") {
    return manager_.Register(uuid, "agent-one", t, "127.0.0.1:5000");
  }

  // A request run on a thread of its own.
  std::future<base::Result<Reply>> Start(const std::shared_ptr<Conn>& conn, Context ctx, std::string type,
                                         base::OrderedJson payload = nullptr) {
    // Everything is captured by value, so the request does not lean on the caller's variables. A
    // future from std::async waits in its destructor, so a pending request must be answered, time
    // out or lose its connection before the future goes.
    return std::async(std::launch::async, [conn, ctx, type, payload] { return conn->Request(ctx, type, payload); });
  }

  // The id of the n-th (0-based) text frame the server wrote.
  std::string IdOf(MemoryTransport& t, std::size_t n) {
    EXPECT_TRUE(t.WaitTexts(n + 1, 2s));
    return Parse(t.Texts().at(n))["id"].get<std::string>();
  }

  log::CaptureLog log_;
  HookLog hooks_;
  // Declared after hooks_, so it is destroyed before the call log its hooks point to.
  Manager manager_;
  std::shared_ptr<MemoryTransport> t_ = std::make_shared<MemoryTransport>();
};

TEST_F(WsConnTest, RequestFrameAndItsReply) {
  auto conn = Connect(t_);
  auto pending = Start(conn, Context::Background(), "sql.query", base::OrderedJson{{"sql", "select 1"}});
  ASSERT_TRUE(t_->WaitTexts(1, 2s));
  std::string frame = t_->Texts()[0];
  std::string id = Parse(frame)["id"];
  // Compared as text, which also fixes the order of the keys: type, id, payload.
  EXPECT_EQ(frame, R"({"type":"sql.query","id":")" + id + R"(","payload":{"sql":"select 1"}})");
  // A UUID is 32 hex digits and 4 hyphens. Index 14 follows 8 digits, a hyphen, 4 digits and a
  // hyphen, and holds the version, here 4.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  t_->AgentText(R"({"type":"sql.query.ok","id":")" + id + R"(","payload":{"rowsCount":1}})");
  auto reply = pending.get();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->type, "sql.query.ok");
  EXPECT_EQ(reply->payload, R"({"rowsCount":1})");

  // No payload goes out as null; a reply without one reads as null.
  auto bare = Start(conn, Context::Background(), "agent.restart");
  std::string id2 = IdOf(*t_, 1);
  EXPECT_EQ(t_->Texts()[1], R"({"type":"agent.restart","id":")" + id2 + R"(","payload":null})");
  EXPECT_NE(id, id2);
  t_->AgentText(R"({"type":"agent.restart.ok","id":")" + id2 + R"("})");
  EXPECT_EQ(bare.get()->payload, "null");
}

TEST_F(WsConnTest, ReaderDropsStrayMessagesSilentlyAndEachSetsLastSeen) {
  auto conn = Connect(t_);
  auto pending = Start(conn, Context::Background(), "sql.exec");
  const std::string id = IdOf(*t_, 0);
  struct Case {
    const char* name;
    std::string message;
    bool binary = false;
  };
  const Case cases[] = {
      {"unknown id", R"({"type":"sql.exec.ok","id":"not-ours","payload":{}})"},
      {"empty id", R"({"type":"sql.exec.ok","id":"","payload":{}})"},
      {"id not a text", R"({"type":"sql.exec.ok","id":7,"payload":{}})"},
      {"type not a text", R"({"type":1,"id":")" + id + R"(","payload":{}})"},
      {"not JSON", "hello"},
      {"not an object", "[1,2,3]"},
      {"binary frame", R"({"type":"sql.exec.ok","id":")" + id + R"("})", true},
  };
  // One request stays pending through all the cases, so a stray message taken for its reply would
  // show up as the wrong payload at the end.
  for (const auto& c : cases) {
    base::Time before = conn->LastSeen();
    std::this_thread::sleep_for(2ms);  // so the next stamp differs
    c.binary ? t_->AgentBinary(c.message) : t_->AgentText(c.message);
    // The message is handled on the I/O thread, so the stamp is polled for up to 200 x 5 ms, one
    // second.
    for (int i = 0; i < 200 && conn->LastSeen() == before; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_GT(conn->LastSeen(), before) << c.name;
    EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout) << c.name;
  }
  t_->AgentText(R"({"type":"sql.exec.ok","id":")" + id + R"(","payload":{"rowsAffected":1}})");
  t_->AgentText(R"({"type":"sql.exec.ok","id":")" + id + R"(","payload":{"rowsAffected":2}})");
  EXPECT_EQ(pending.get()->payload, R"({"rowsAffected":1})");
  EXPECT_EQ(log_.messages(), std::vector<std::string>{"agent connected"});
}

TEST_F(WsConnTest, CallerGivingUpWhileWaitingOffersCancelForEveryType) {
  auto conn = Connect(t_);
  std::size_t sent = 0;
  // Each round writes two frames, the request and its cancel, so the requests sit at indices 0, 2
  // and 4.
  for (const char* type : {"sql.query", "agent.update", "agent.deleted"}) {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 100ms);
    auto lost = conn->Request(ctx, type, nullptr);
    ASSERT_FALSE(lost) << type;
    EXPECT_EQ(lost.error().message(), "context deadline exceeded") << type;
    ASSERT_TRUE(t_->WaitTexts(sent + 2, 2s)) << type;
    auto texts = t_->Texts();
    std::string id = Parse(texts[sent])["id"];
    EXPECT_EQ(texts[sent + 1], R"({"type":"sql.cancel","id":")" + id + R"(","payload":null})") << type;
    sent += 2;
  }
  // A late reply finds no waiter and changes nothing.
  t_->AgentText(R"({"type":"x","id":")" + std::string(Parse(t_->Texts()[0])["id"]) + R"("})");
  auto again = Start(conn, Context::Background(), "sql.query");
  // `sent` is 6 now: the new request is the seventh text frame.
  std::string id = IdOf(*t_, sent);
  t_->AgentText(R"({"type":"sql.query.ok","id":")" + id + R"("})");
  EXPECT_TRUE(again.get());
}

class QueueTest : public WsConnTest {
 protected:
  // The first ping is due only after 10 s and the read deadline after 30 s, and a stalled write
  // has 10 s, so none of them ends the connection while the queue is filled.
  QueueTest() : WsConnTest({.ping_interval = 10s, .write_limit = 10s, .ping_limit = 1s}) {}
};

TEST_F(QueueTest, FullQueueHoldsSendersAndDropsTheCancel) {
  auto conn = Connect(t_);
  t_->StallWrites(true);
  // The first request's frame is in the writer; its caller gives up once
  // the queue is full (not on a timer, which a loaded machine can outrun
  // while the queue fills), so its cancel is dropped.
  auto [first_ctx, give_up] = base::WithCancel(Context::Background());
  auto first = Start(conn, first_ctx, "sql.query");
  // The first frame goes straight to the stalled writer, so queued() stays 0 and this usually runs
  // its full 100 x 2 ms, time for the request to claim the writer before the others start.
  for (int i = 0; i < 100 && conn->queued() == 0 && first.wait_for(0ms) == std::future_status::timeout; ++i) {
    std::this_thread::sleep_for(2ms);
  }
  std::vector<std::future<base::Result<Reply>>> fill;
  // With one frame in the writer, these 128 fill the queue exactly.
  for (std::size_t i = 0; i < WsConn::kQueueCapacity; ++i) fill.push_back(Start(conn, Context::Background(), "sql.exec"));
  for (int i = 0; i < 500 && conn->queued() < WsConn::kQueueCapacity; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(conn->queued(), WsConn::kQueueCapacity);
  give_up();

  // A caller that gives up while waiting for room sends nothing.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 100ms);
  auto queued = conn->Request(ctx, "sql.session.begin", nullptr);
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().message(), "context deadline exceeded");
  // Request returns only after it has offered its cancel, so waiting for it here, before writes
  // resume, makes sure the cancel met a full queue.
  EXPECT_EQ(first.get().error().message(), "context canceled");

  t_->StallWrites(false);
  // 129 frames: the one in the writer and the 128 queued. The pause after it gives an unwanted
  // extra frame time to appear.
  ASSERT_TRUE(t_->WaitTexts(1 + WsConn::kQueueCapacity, 2s));
  std::this_thread::sleep_for(50ms);
  auto texts = t_->Texts();
  EXPECT_EQ(texts.size(), 1 + WsConn::kQueueCapacity);
  for (const auto& text : texts) {
    EXPECT_NE(Parse(text)["type"], "sql.cancel");
    EXPECT_NE(Parse(text)["type"], "sql.session.begin");
  }

  // The connection's end fails every waiting request at once.
  conn->Close();
  for (auto& f : fill) EXPECT_EQ(f.get().error().message(), "agent connection closed");
}

TEST_F(WsConnTest, EndOfConnectionFailsPendingAndLaterRequestsAtOnce) {
  auto conn = Connect(t_);
  std::shared_ptr<Conn> held = manager_.Get("u1");
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 5s);
  auto pending = Start(conn, ctx, "shell.run");
  ASSERT_TRUE(t_->WaitTexts(1, 2s));
  t_->AgentClose();
  EXPECT_EQ(pending.get().error().message(), "agent connection closed");
  // The pending request fails inside End, before the end callback reaches the manager, so the
  // registry is checked only after the disconnect hook ran.
  ASSERT_TRUE(hooks_.WaitFor(2));
  EXPECT_EQ(manager_.Get("u1"), nullptr);
  // A caller that looked the connection up before its end fails at once too.
  auto late = held->Request(ctx, "sql.query", nullptr);
  EXPECT_EQ(late.error().message(), "agent connection closed");
  EXPECT_EQ(t_->Texts().size(), 1u);
  EXPECT_EQ(hooks_.Calls(), (std::vector<std::string>{"connect u1 agent-one", "disconnect u1 agent-one"}));
  EXPECT_TRUE(log_.Contains(
      "msg=\"agent disconnected\" component=agentmux op=unregister id=u1 agent=agent-one"));
}

TEST_F(WsConnTest, ReplacementAndUnregisterFireNoDisconnect) {
  auto first = Connect(t_);
  auto pending = Start(first, Context::Background(), "sql.query");
  ASSERT_TRUE(t_->WaitTexts(1, 2s));
  auto second_t = std::make_shared<MemoryTransport>();
  // The same UUID again: the manager closes the first connection itself, hence kLocal below and no
  // disconnect.
  auto second = Connect(second_t);
  EXPECT_EQ(pending.get().error().message(), "agent connection closed");
  ASSERT_TRUE(t_->WaitEnded(2s));
  EXPECT_EQ(t_->Ended(), CloseReason::kLocal);
  EXPECT_EQ(manager_.Get("u1"), second);

  manager_.Unregister("u1");
  ASSERT_TRUE(second_t->WaitEnded(2s));
  EXPECT_EQ(manager_.Get("u1"), nullptr);
  manager_.Unregister("u1");  // nothing registered: no effect

  // Only a drop of the current connection reaches the disconnect hook.
  auto third_t = std::make_shared<MemoryTransport>();
  Connect(third_t);
  third_t->AgentClose();
  // Three connects and one disconnect make four; the pause lets a surplus call show itself before
  // the exact list is compared.
  ASSERT_TRUE(hooks_.WaitFor(4));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(hooks_.Calls(), (std::vector<std::string>{"connect u1 agent-one", "connect u1 agent-one",
                                                      "connect u1 agent-one", "disconnect u1 agent-one"}));
  auto messages = log_.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "agent disconnected"), 1);
  EXPECT_TRUE(log_.Contains("msg=\"agent replace\" component=agentmux op=replace id=u1 agent=agent-one"));
  EXPECT_TRUE(log_.Contains(
      "msg=\"agent connected\" component=agentmux op=register id=u1 agent=agent-one remote=127.0.0.1:5000"));
}

TEST_F(WsConnTest, ListAndGet) {
  EXPECT_TRUE(manager_.List().empty());
  auto other = std::make_shared<MemoryTransport>();
  Connect(t_, "a");
  Connect(other, "b");
  auto ids = manager_.List();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(manager_.Get("A"), nullptr);  // UUIDs compare exactly
}

TEST_F(WsConnTest, NotifyAgentDeleted) {
  EXPECT_FALSE(manager_.NotifyAgentDeleted("u1", "deleted via admin", 1s).online);  // no connection, nothing sent

  struct Case {
    const char* name;
    std::optional<std::string> reply_type;  // none: no answer
    bool acknowledged;
    std::string error;
  };
  const Case cases[] = {
      {"acknowledged", "agent.deleted.ack", true, ""},
      {"another type", "agent.error", false, ""},
      {"no answer", std::nullopt, false, "context deadline exceeded"},
  };
  auto conn = Connect(t_);
  std::size_t sent = 0;
  for (const auto& c : cases) {
    // Plays the agent: waits for this case's notice and answers it with the given type, or stays
    // silent so that the 300 ms limit runs out.
    std::jthread agent([&] {
      if (!t_->WaitTexts(sent + 1, 2s) || !c.reply_type) return;
      std::string id = Parse(t_->Texts()[sent])["id"];
      t_->AgentText(R"({"type":")" + *c.reply_type + R"(","id":")" + id + R"(","payload":null})");
    });
    NotifyResult r = manager_.NotifyAgentDeleted("u1", "deleted via admin", 300ms);
    // The thread reads `sent` by reference, so it must finish before the loop advances it.
    agent.join();
    EXPECT_EQ(r.acknowledged, c.acknowledged) << c.name;
    EXPECT_TRUE(r.online) << c.name;
    // The status is true on success, and an answer of another type still counts as one: only the
    // missing answer gives an error.
    EXPECT_EQ(r.error ? "" : r.error.error().message(), c.error) << c.name;
    base::Json frame = Parse(t_->Texts().at(sent));
    EXPECT_EQ(frame["type"], "agent.deleted");
    EXPECT_EQ(frame["payload"]["reason"], "deleted via admin");
    std::string when = frame["payload"]["when"];
    EXPECT_TRUE(base::ParseRFC3339(when)) << when;
    EXPECT_EQ(when.find('.'), std::string::npos) << when;  // whole seconds
    sent += c.reply_type ? 1 : 2;  // a request given up is followed by its cancel
  }
  EXPECT_TRUE(log_.Contains(
      "level=WARN msg=\"notify delete error\" component=agentmux op=notify-delete id=u1 error=\"context deadline "
      "exceeded\""));
}

TEST_F(WsConnTest, KeepAlive) {
  // Data alone does not keep a silent agent: it is cut off after three
  // intervals even while replies keep coming.
  t_->AutoPong(false);
  // Taken before connecting, so the time measured cannot come out shorter than the 300 ms
  // deadline.
  auto start = std::chrono::steady_clock::now();
  auto conn = Connect(t_);
  while (!t_->Ended() && std::chrono::steady_clock::now() - start < 2s) {
    t_->AgentText(R"({"type":"x","id":"stray"})");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(t_->Ended(), CloseReason::kDeadline);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ASSERT_TRUE(hooks_.WaitFor(2));

  // The agent's own pings keep it alive without pongs; each is answered.
  auto pinging = std::make_shared<MemoryTransport>();
  pinging->AutoPong(false);
  Connect(pinging, "u2");
  // 12 pings 50 ms apart span 600 ms, twice the read deadline, so the connection lasts only if
  // they renew it.
  for (int i = 0; i < 12; ++i) {
    pinging->AgentPing();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(pinging->Ended());
  auto frames = pinging->Written();
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const Frame& f) { return f.kind == Frame::kPong; }), 12);

  // Pongs to the server's pings keep it alive; the first ping waits one interval.
  auto ponging = std::make_shared<MemoryTransport>();
  // Atomic because the pong callback counts on the I/O thread while the test reads it here.
  std::atomic<int> pongs{0};
  manager_.Register("u3", "agent-three", ponging, "127.0.0.1:1", [&] { ++pongs; });
  // Half an interval has passed, so no ping is out yet. By 600 ms about five or six have been
  // sent; asking for 4 pongs leaves slack for a slow machine.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ponging->Written().empty());
  std::this_thread::sleep_for(550ms);
  EXPECT_FALSE(ponging->Ended());
  EXPECT_GE(pongs.load(), 4);
  EXPECT_TRUE(manager_.Get("u3"));
}

TEST_F(WsConnTest, FailedWriteEndsTheConnection) {
  auto conn = Connect(t_);
  t_->StallWrites(true);
  // The 200 ms write limit passes long before this 10 s timeout, so the error must come from the
  // connection's end.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 10s);
  auto pending = conn->Request(ctx, "sql.query", nullptr);
  EXPECT_EQ(pending.error().message(), "agent connection closed");
  EXPECT_EQ(t_->Ended(), CloseReason::kWriteFailed);
  ASSERT_TRUE(hooks_.WaitFor(2));
  EXPECT_EQ(manager_.Get("u1"), nullptr);
}

TEST_F(WsConnTest, MessageSizeLimit) {
  auto conn = Connect(t_);
  auto pending = Start(conn, Context::Background(), "sql.query");
  std::string id = IdOf(*t_, 0);
  // Builds a reply of exactly `total` bytes: the head, the padding and the 2 closing characters.
  // It takes `id` by reference, so after the reassignment below it answers the second request.
  auto reply_of = [&](std::size_t total) {
    std::string head = R"({"type":"sql.query.ok","id":")" + id + R"(","payload":")";
    return head + std::string(total - head.size() - 2, 'x') + "\"}";
  };
  ASSERT_EQ(reply_of(WsConn::kMaxMessageBytes).size(), 1048576u);
  // Exactly 1 << 20 bytes is still accepted; one byte more, further down, ends the connection.
  t_->AgentText(reply_of(WsConn::kMaxMessageBytes));
  ASSERT_TRUE(pending.get());

  auto next = Start(conn, Context::Background(), "sql.query");
  id = IdOf(*t_, 1);
  t_->AgentText(reply_of(WsConn::kMaxMessageBytes + 1));
  EXPECT_EQ(next.get().error().message(), "agent connection closed: a message exceeded 1048576 bytes");
  auto frames = t_->Written();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().kind, Frame::kClose);
  EXPECT_EQ(frames.back().close_code, 1009);
}

}  // namespace
}  // namespace orvalis::agentmux
