/*
 * Checks the registry's replace and remove rules with fake connections, then the fake itself,
 * since tests of other components lean on its behaviour. The fake's cases cover a reply, a
 * deadline, a context cancelled beforehand and a close during a request.
 */
#include "internal/agentmux/manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/agentmux/fake_conn.h"

namespace orvalis::agentmux {
namespace {

using namespace std::chrono_literals;

TEST(Manager, GetFindsOnlyTheCurrentConnection) {
  Manager m;
  EXPECT_EQ(m.Get("a"), nullptr);
  auto first = std::make_shared<FakeConn>("a");
  auto second = std::make_shared<FakeConn>("a");
  m.Register(first);
  EXPECT_EQ(m.Get("a"), first);
  EXPECT_EQ(m.Get("A"), nullptr);  // UUIDs compare exactly
  // The same id again: the slot changes hands and the earlier connection gets closed.
  m.Register(second);
  EXPECT_EQ(m.Get("a"), second);
  EXPECT_TRUE(first->closed());
  EXPECT_EQ(m.List(), std::vector<std::string>{"a"});
  m.Unregister("a");
  EXPECT_EQ(m.Get("a"), nullptr);
  EXPECT_TRUE(second->closed());
  m.Unregister("a");  // nothing registered: no effect
  EXPECT_TRUE(m.List().empty());
}

TEST(FakeConn, RepliesRecordsAndCancels) {
  FakeConn conn("agent-1");
  conn.SetResponder([](const SentMessage& req) -> std::optional<Reply> {
    if (req.type == "ping") return Reply{"pong", R"({"n":1})"};
    return std::nullopt;
  });
  auto reply = conn.Request(base::Context::Background(), "ping", nullptr);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->type, "pong");
  EXPECT_EQ(reply->payload, R"({"n":1})");

  // A reply that never comes: the context's end returns its error and a
  // cancel with the same id follows.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  // The responder answers nothing to this type, so the call blocks until the 50 ms are over.
  auto lost = conn.Request(ctx, "sql.query", base::OrderedJson{{"sql", "select 1"}});
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().message(), "context deadline exceeded");
  auto sent = conn.Sent();
  // The ping, the query and the cancel that followed it, in that order.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].type, "sql.cancel");
  EXPECT_EQ(sent[2].id, sent[1].id);
  EXPECT_TRUE(sent[2].payload.is_null());
  EXPECT_NE(sent[0].id, sent[1].id);
  EXPECT_EQ(sent[0].id.size(), 36u);

  // A context that ended before sending: nothing is sent.
  auto [done, stop] = base::WithCancel(base::Context::Background());
  stop();
  EXPECT_EQ(conn.Request(done, "ping", nullptr).error().message(), "context canceled");
  EXPECT_EQ(conn.Sent().size(), 3u);
}

TEST(FakeConn, CloseFailsPendingAndLaterRequests) {
  FakeConn conn("agent-2");
  conn.SetResponder([](const SentMessage&) { return std::nullopt; });
  // The delay lets the request below get recorded and start waiting; a close before it would leave
  // SentTypes() empty. The thread is declared after conn, so it is joined before conn is
  // destroyed.
  std::jthread closer([&] {
    std::this_thread::sleep_for(50ms);
    conn.Close();
  });
  auto pending = conn.Request(base::Context::Background(), "sql.exec", nullptr);
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error().message(), "agent connection closed");
  // Refused before it is recorded, which is why one sql.exec remains in the list below.
  EXPECT_FALSE(conn.Request(base::Context::Background(), "sql.exec", nullptr).has_value());
  EXPECT_EQ(conn.SentTypes(), std::vector<std::string>{"sql.exec"});  // no cancel after a close
}

}  // namespace
}  // namespace orvalis::agentmux
