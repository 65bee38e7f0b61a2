// The agent forms against the in-process agent double: every sql.* message
// as it goes on the wire, every kind of reply, and replies that never come.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/agentmux/fake_conn.h"
#include "internal/base/text.h"
#include "internal/sqlrunner/runner.h"

namespace orvalis::sqlrunner {
namespace {

using namespace std::chrono_literals;
using agentmux::FakeConn;
using agentmux::Reply;
using agentmux::SentMessage;
using base::Context;
using sqlutil::Value;

// Registers a fake connection under a fresh id in the process-wide registry, where the runners
// look it up. The new id for each test keeps tests from seeing each other's agent, and TearDown
// takes the entry out again.
class AgentRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    id_ = agentmux::NewUUID();
    conn_ = std::make_shared<FakeConn>(id_);
    agentmux::DefaultManager().Register(conn_);
  }
  void TearDown() override { agentmux::DefaultManager().Unregister(id_); }

  // Answers by request type; types without an entry get no reply.
  void Answer(std::map<std::string, Reply> replies) {
    // The lambda owns the map, so the replies outlive this call. A later Answer swaps the replies
    // but leaves the record of sent messages alone, so message indexes go on counting through a
    // test.
    conn_->SetResponder([replies = std::move(replies)](const SentMessage& m) -> std::optional<Reply> {
      auto it = replies.find(m.type);
      if (it == replies.end()) return std::nullopt;
      return it->second;
    });
  }
  // The payload of the n-th message, with timeoutMs checked and taken out.
  std::string PayloadOf(std::size_t n, std::int64_t min_timeout, std::int64_t max_timeout) {
    auto sent = conn_->Sent();
    EXPECT_LT(n, sent.size());
    // The check above does not stop the helper, and a fatal one cannot be used in a function that
    // returns a value; without this return the next line would read past the end.
    if (n >= sent.size()) return "";
    auto p = sent[n].payload;
    if (p.contains("timeoutMs")) {
      EXPECT_GE(p["timeoutMs"].get<std::int64_t>(), min_timeout) << sent[n].type;
      EXPECT_LE(p["timeoutMs"].get<std::int64_t>(), max_timeout) << sent[n].type;
      // Overwritten, not erased, so the field keeps its place and the whole payload can be
      // compared as one text. Messages without the field stay as they are.
      p["timeoutMs"] = 0;
    }
    return base::DumpJson(p);
  }

  std::string id_;
  std::shared_ptr<FakeConn> conn_;
};

// Runs one query and one exec and checks both directions: how replies are decoded, and the exact
// payloads that went out.
TEST_F(AgentRunnerTest, OneShotMessagesAndTheirReplies) {
  Answer({{"sql.query", {"sql.query.ok", R"({"rowsCount":7,"rowsSample":[{"id":1,"name":"a","tags":["x"]},{"id":2,"name":null}]})"}},
          {"sql.exec", {"sql.exec.ok", R"({"rowsAffected":3})"}}});
  AgentRunner runner(id_);
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 10s);

  // The cap of 3 and the two sample rows are unrelated to the reported count of 7, which shows
  // that the runner passes all three through.
  auto q = runner.Query(ctx, "PostgreSQL", "postgres://u:p@h/db", "select $1", {Value("x"), Value(2)}, 3);
  ASSERT_FALSE(q.error) << q.error->message();
  EXPECT_EQ(q.rows_count, 7);  // as the agent sent it
  ASSERT_EQ(q.rows_sample.size(), 2u);
  EXPECT_EQ(q.rows_sample[0].at("id"), Value(1.0));  // every JSON number is a double
  EXPECT_EQ(q.rows_sample[0].at("name"), Value("a"));
  EXPECT_EQ(q.rows_sample[0].at("tags").ToJson(), base::Json::parse(R"(["x"])"));
  EXPECT_TRUE(q.rows_sample[1].at("name").IsNull());

  // The driver is normalised, the data source name goes as given (a MySQL
  // URL is not rewritten for the agent).
  auto n = runner.Exec(ctx, "MariaDB", "mysql://u:p@h/db", "delete from t", {});
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 3);

  auto sent = conn_->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, "sql.query");
  // The keys must come in the order in which the runner sets them. The range of 9000 to 10000
  // allows up to one second between making the 10 s deadline and building the message.
  EXPECT_EQ(PayloadOf(0, 9000, 10000),
            R"({"driver":"postgres","dsn":"postgres://u:p@h/db","sql":"select $1","args":["x",2],"rowCap":3,"timeoutMs":0})");
  EXPECT_EQ(sent[1].type, "sql.exec");
  // The empty argument list is expected as null, and an exec carries no rowCap.
  EXPECT_EQ(PayloadOf(1, 9000, 10000),
            R"({"driver":"mysql","dsn":"mysql://u:p@h/db","sql":"delete from t","args":null,"timeoutMs":0})");
}

// Covers null, boolean, number, bytes and timestamp in one argument list. The reply of -1 also
// shows that a negative count is not turned into an error.
TEST_F(AgentRunnerTest, ArgumentsTravelInTheirJsonForms) {
  Answer({{"sql.exec", {"sql.exec.ok", R"({"rowsAffected":-1})"}}});
  AgentRunner runner(id_);
  base::Time t{std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours{13}};
  // The bytes "hi" are expected in base64 as "aGk=", and the timestamp with offset 0 ends in Z.
  auto n = runner.Exec(Context::Background(), "sqlite", "/data/app.db", "insert",
                       {Value(), Value(true), Value(1.5), Value(sqlutil::Bytes{"hi"}), Value(sqlutil::Timestamp{t, 0})});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, -1);
  EXPECT_EQ(base::DumpJson(conn_->Sent().at(0).payload["args"]), R"([null,true,1.5,"aGk=","2024-05-01T13:00:00Z"])");
}

// Gives the same replies to a query and an exec, since both must report the same error text,
// though one returns it in a field and the other as a failed result.
TEST_F(AgentRunnerTest, ErrorAndUnexpectedReplies) {
  AgentRunner runner(id_);
  auto ctx = Context::Background();
  struct Case {
    Reply reply;
    std::string want;
  } cases[] = {
      {{"sql.error", R"({"code":"x","message":"relation x does not exist","detail":{}})"}, "relation x does not exist"},
      {{"sql.error", R"({"code":"x","message":"","detail":null})"}, "agent sql error"},
      {{"sql.error", R"(not json)"}, "agent sql error"},
      {{"shell.run.ok", R"({})"}, "unexpected response: shell.run.ok"},
  };
  for (const auto& c : cases) {
    Answer({{"sql.query", c.reply}, {"sql.exec", c.reply}});
    auto q = runner.Query(ctx, "postgres", "dsn", "select 1", {}, 1);
    ASSERT_TRUE(q.error) << c.reply.payload;
    EXPECT_EQ(q.error->message(), c.want);
    // An error must not leave a count behind.
    EXPECT_EQ(q.rows_count, 0);
    auto e = runner.Exec(ctx, "postgres", "dsn", "delete", {});
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), c.want);
  }
  // Success replies that do not decode.
  for (std::string bad : {R"(not json)", R"({"rowsCount":"3"})", R"({"rowsCount":1,"rowsSample":[1]})", R"([])"}) {
    Answer({{"sql.query", {"sql.query.ok", bad}}, {"sql.exec", {"sql.exec.ok", bad}}});
    // Only the query is checked with these payloads. For an exec, an object with rowsCount but no
    // rowsAffected is valid and reads as 0, so not all of them would fail.
    EXPECT_TRUE(runner.Query(ctx, "postgres", "dsn", "select 1", {}, 1).error) << bad;
  }
  // A fraction is a JSON number but no integer, so it must be refused and not cut down to 1.
  Answer({{"sql.exec", {"sql.exec.ok", R"({"rowsAffected":1.5})"}}});
  EXPECT_FALSE(runner.Exec(ctx, "postgres", "dsn", "delete", {}).has_value());
}

// Two waits on a silent agent: first with a deadline of the caller's, then with none. The second
// really lasts more than five seconds.
TEST_F(AgentRunnerTest, AReplyThatNeverComesEndsWithTheContextAndACancel) {
  Answer({});
  AgentRunner runner(id_);
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto q = runner.Query(ctx, "postgres", "dsn", "select pg_sleep(60)", {}, 1);
  // With a deadline of its own the call gets no grace on top, so 200 ms must end it well within a
  // second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_TRUE(q.error);
  EXPECT_EQ(q.error->message(), "context deadline exceeded");
  auto sent = conn_->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].type, "sql.cancel");
  // The cancel carries the id of the query, which is how it names the request to be stopped.
  EXPECT_EQ(sent[1].id, sent[0].id);
  EXPECT_LE(sent[0].payload["timeoutMs"].get<std::int64_t>(), 200);

  // Without a deadline of its own the wait is still bounded.
  auto begin = std::chrono::steady_clock::now();
  auto e = runner.Exec(Context::Background(), "postgres", "dsn", "delete", {});
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "context deadline exceeded");
  // Ending sooner would cut off an agent that is still within the time it was told it has.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 5s + kAgentReplyGrace + 1s);
  auto all = conn_->Sent();
  EXPECT_EQ(all.at(2).payload["timeoutMs"].get<std::int64_t>() / 10, 500);  // 4999 or 5000
  EXPECT_EQ(all.at(3).type, "sql.cancel");
}

// Walks a session from begin to end with one query and one exec inside. Their ok replies have the
// same types as those of the one-shot calls, so the same judging applies.
TEST_F(AgentRunnerTest, SessionRoundTrip) {
  // The end is answered with a null payload, which would fail if that reply were decoded.
  Answer({{"sql.session.begin", {"sql.session.begin.ok", R"({"sessionId":"s-1"})"}},
          {"sql.session.query", {"sql.query.ok", R"({"rowsCount":1,"rowsSample":[{"n":1}]})"}},
          {"sql.session.exec", {"sql.exec.ok", R"({"rowsAffected":2})"}},
          {"sql.session.end", {"sql.session.end.ok", "null"}}});
  AgentRunner runner(id_);
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 10s);
  // Checks inside the callback are the non-fatal kind, because a fatal one cannot return from a
  // lambda that yields a Status.
  auto st = runner.RunInSession(ctx, "cockroach", "postgres://h/db", [&](SessionRunner& s) -> base::Status {
    auto q = s.Query(ctx, "select 1", {}, 5);
    EXPECT_FALSE(q.error);
    EXPECT_EQ(q.rows_count, 1);
    auto n = s.Exec(ctx, "update t set a = $1", {Value("x")});
    // A failed exec turns into 0 here and so shows as a plain mismatch with 2.
    EXPECT_EQ(n.value_or(0), 2);
    return base::Ok();
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(conn_->SentTypes(),
            (std::vector<std::string>{"sql.session.begin", "sql.session.query", "sql.session.exec", "sql.session.end"}));
  // "cockroach" is expected as "postgres" on the wire. Driver and address appear in this message
  // only; the later ones name the session.
  EXPECT_EQ(PayloadOf(0, 9000, 10000), R"({"driver":"postgres","dsn":"postgres://h/db","timeoutMs":0})");
  EXPECT_EQ(PayloadOf(1, 9000, 10000), R"({"sessionId":"s-1","sql":"select 1","args":null,"rowCap":5,"timeoutMs":0})");
  EXPECT_EQ(PayloadOf(2, 9000, 10000), R"({"sessionId":"s-1","sql":"update t set a = $1","args":["x"],"timeoutMs":0})");
  // The end has no timeoutMs, so the two bounds of 0 are not used.
  EXPECT_EQ(PayloadOf(3, 0, 0), R"({"sessionId":"s-1"})");
}

// Covers a begin that is refused, a begin whose payload does not parse, and a callback that fails.
TEST_F(AgentRunnerTest, SessionFailures) {
  AgentRunner runner(id_);
  auto ctx = Context::Background();
  int calls = 0;
  auto count_calls = [&](SessionRunner&) -> base::Status {
    ++calls;
    return base::Ok();
  };

  // A begin answered with anything but its ok reply: fn is not called and
  // nothing needs ending.
  Answer({{"sql.session.begin", {"sql.error", R"({"message":"no such database"})"}}});
  auto st = runner.RunInSession(ctx, "postgres", "dsn", count_calls);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "failed to begin session: sql.error");
  // The type is right this time, so the failure has to come from decoding the payload.
  Answer({{"sql.session.begin", {"sql.session.begin.ok", "{nope"}}});
  EXPECT_FALSE(runner.RunInSession(ctx, "postgres", "dsn", count_calls).has_value());
  EXPECT_EQ(calls, 0);
  // The record holds both begins of this test and no end message.
  EXPECT_EQ(conn_->SentTypes(), (std::vector<std::string>{"sql.session.begin", "sql.session.begin"}));

  // A failing callback still ends its session exactly once and its own
  // error comes back; an end that is never answered is given up in time.
  Answer({{"sql.session.begin", {"sql.session.begin.ok", R"({"sessionId":"s-2"})"}}});
  auto start = std::chrono::steady_clock::now();
  // The begin is answered at once and the end not at all, so nearly all the time measured is the
  // wait for the end.
  st = runner.RunInSession(ctx, "postgres", "dsn", [](SessionRunner&) { return base::Status(base::Fail("step failed")); });
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "step failed");
  EXPECT_LT(took, kSessionEndLimit + 1s);
  auto types = conn_->SentTypes();
  // Counts over the whole test, so it also shows that the two failed begins sent no end.
  EXPECT_EQ(std::count(types.begin(), types.end(), "sql.session.end"), 1);
}

// The begin takes the same bounded path as a statement: fallback plus grace, then a cancel, and no
// end since no session was opened.
TEST_F(AgentRunnerTest, SessionBeginWithoutDeadlineIsBounded) {
  Answer({});
  AgentRunner runner(id_);
  auto start = std::chrono::steady_clock::now();
  auto st = runner.RunInSession(Context::Background(), "postgres", "dsn", [](SessionRunner&) { return base::Ok(); });
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_LT(took, 5s + kAgentReplyGrace + 1s);
  EXPECT_EQ(conn_->SentTypes(), (std::vector<std::string>{"sql.session.begin", "sql.cancel"}));
}

// First an id that was never registered, then an agent that goes away while its session is open.
TEST_F(AgentRunnerTest, AgentNotConnected) {
  AgentRunner absent("no-such-agent");
  auto ctx = Context::Background();
  EXPECT_EQ(absent.Query(ctx, "postgres", "dsn", "select 1", {}, 1).error->message(), "agent not connected");
  EXPECT_EQ(absent.Exec(ctx, "postgres", "dsn", "delete", {}).error().message(), "agent not connected");
  EXPECT_EQ(absent.RunInSession(ctx, "postgres", "dsn", [](SessionRunner&) { return base::Ok(); }).error().message(),
            "agent not connected");

  // The agent drops after the begin: every statement of the session says so,
  // and the end goes to the connection the session began on.
  Answer({{"sql.session.begin", {"sql.session.begin.ok", R"({"sessionId":"s-3"})"}},
          {"sql.session.end", {"sql.session.end.ok", "{}"}}});
  AgentRunner runner(id_);
  auto st = runner.RunInSession(ctx, "postgres", "dsn", [&](SessionRunner& s) -> base::Status {
    // Dropped from inside the callback, after the begin has succeeded, so that the next lookup by
    // id is the first to miss it.
    agentmux::DefaultManager().Unregister(id_);
    EXPECT_EQ(s.Query(ctx, "select 1", {}, 1).error->message(), "agent not connected");
    auto e = s.Exec(ctx, "delete", {});
    // Passed on as the callback's result, so the checks below see the statement's error come back
    // out of RunInSession.
    if (!e) return base::Fail(e.error());
    return base::Ok();
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "agent not connected");
  EXPECT_EQ(conn_->SentTypes(), (std::vector<std::string>{"sql.session.begin"}));  // the closed connection sends nothing
}

// An empty address is refused before anything goes to the agent, as on the
// server, so both forms and the health probe agree.
TEST_F(AgentRunnerTest, AnEmptyAddressIsRefusedBeforeAnythingIsSent) {
  // All three requests have good replies ready: if a message did slip through, the call would
  // succeed and the test would fail at once instead of waiting for a timeout.
  Answer({{"sql.query", {"sql.query.ok", R"({"rowsCount":1,"rowsSample":[{"one":1}]})"}},
          {"sql.exec", {"sql.exec.ok", R"({"rowsAffected":0})"}},
          {"sql.session.begin", {"sql.session.begin.ok", R"({"sessionId":"s-1"})"}}});
  auto ctx = Context::Background();
  // The absent agent proves the order of the checks: if the lookup came first, the error would be
  // "agent not connected".
  for (const char* agent : {"connected", "absent"}) {
    AgentRunner runner(std::string_view(agent) == "connected" ? id_ : "no-such-agent");
    // Blanks alone count as an empty address too.
    for (const char* dsn : {"", "  "}) {
      SCOPED_TRACE(std::string(agent) + " " + base::Quote(dsn));
      EXPECT_EQ(runner.Query(ctx, "postgres", dsn, "select 1", {}, 1).error->message(), "empty DSN");
      EXPECT_EQ(runner.Exec(ctx, "sqlite", dsn, "delete", {}).error().message(), "empty DSN");
      auto st = runner.RunInSession(ctx, "mysql", dsn, [](SessionRunner&) { return base::Ok(); });
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), "empty DSN");
    }
  }
  EXPECT_TRUE(conn_->Sent().empty());
}

TEST_F(AgentRunnerTest, ConnectionEndWhileWaitingFailsAtOnce) {
  Answer({});
  AgentRunner runner(id_);
  // The delay gives the query below time to be sent and to start waiting before the connection
  // closes.
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    conn_->Close();
  });
  // The deadline of 30 s is far above the 2 s allowed below, so a pass can only come from the
  // close and not from a timeout.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 30s);
  auto start = std::chrono::steady_clock::now();
  auto q = runner.Query(ctx, "postgres", "dsn", "select 1", {}, 1);
  // Joined before the fatal check further down: returning from the test with a thread still
  // joinable would end the whole program.
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(q.error);
  EXPECT_EQ(q.error->message(), "agent connection closed");
}

}  // namespace
}  // namespace orvalis::sqlrunner
