/*
 * Tests AgentRunner against a fake agent connection, checking both the message it sends and what
 * it makes of the reply. The fixture registers a FakeConn in the process-wide registry; the tests
 * script its answer and call Execute on a runner that knows only the connection's ID. They cover
 * the payload text, the decoding of good and bad replies, the ways a wait can end, and requests
 * refused before anything is sent. One test sits out the real reply grace, so a full run takes
 * over five seconds.
 */
#include "internal/webtaskrun/agent_runner.h"

#include <gtest/gtest.h>

#include "internal/agentmux/fake_conn.h"

namespace orvalis::webtaskrun {
namespace {

using namespace std::chrono_literals;
using agentmux::FakeConn;
using agentmux::Reply;
using agentmux::SentMessage;

// An agent connected to the process-wide registry for the test's duration.
class AgentRunnerTest : public ::testing::Test {
 protected:
  // A fresh UUID keeps this connection apart from others in the shared registry, and is what the
  // runner looks it up by.
  AgentRunnerTest() : conn_(std::make_shared<FakeConn>(agentmux::NewUUID())) {
    agentmux::DefaultManager().Register(conn_);
  }
  // The registry outlives the fixture, so the registration has to be undone here.
  ~AgentRunnerTest() override { agentmux::DefaultManager().Unregister(conn_->ID()); }

  void ReplyWith(std::string type, std::string payload) {
    // Captures copies, because the responder runs after ReplyWith has returned. The same answer
    // serves each message until the responder is replaced.
    conn_->SetResponder([type, payload](const SentMessage&) { return std::optional<Reply>(Reply{type, payload}); });
  }

  std::shared_ptr<FakeConn> conn_;
};

TEST_F(AgentRunnerTest, SendsTheRequestAsWebtaskRun) {
  struct Case {
    std::optional<HeaderMap> headers;
    std::optional<std::string> body;
    base::Duration timeout;
    std::string want;  // the payload as JSON text
  };
  // The first and third cases tell absent from empty: null against {} and "". The bytes ff 00 7a
  // encode as /wB6; the length 3 is given because the text holds a NUL. Authorization comes out
  // before x-a, which keeps its lower case. 500us is cut to 0 and so sends the default 30000,
  // while 2900us sends 2.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0s,
       R"({"method":"GET","url":"https://h/x","headers":null,"body":null,"timeoutMs":30000})"},
      {HeaderMap{{"x-a", "1"}, {"Authorization", "Bearer t"}}, std::string("\xff\x00z", 3), 1500ms,
       R"({"method":"GET","url":"https://h/x","headers":{"Authorization":"Bearer t","x-a":"1"},"body":"/wB6","timeoutMs":1500})"},
      {HeaderMap{}, std::string(), 500us,
       R"({"method":"GET","url":"https://h/x","headers":{},"body":"","timeoutMs":30000})"},
      {std::nullopt, std::nullopt, 2900us,
       R"({"method":"GET","url":"https://h/x","headers":null,"body":null,"timeoutMs":2})"},
  };
  ReplyWith("webtask.run.ok", R"({"statusCode":200})");
  AgentRunner runner(conn_->ID());
  for (const auto& c : cases) {
    auto got = runner.Execute(base::Context::Background(), "GET", "https://h/x", c.headers, c.body, c.timeout);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    auto sent = conn_->Sent().back();
    EXPECT_EQ(sent.type, "webtask.run");
    // Compares the dumped text, so the order of the members is checked as well as their values.
    EXPECT_EQ(base::DumpJson(sent.payload), c.want);
  }
}

TEST_F(AgentRunnerTest, TurnsTheOkReplyIntoAResult) {
  ReplyWith("webtask.run.ok", R"({"statusCode":503,"responseHeaders":{"content-type":"text/plain","x-multi-word":"v",
             "bad name":"kept"},"responseBody":"hello agent","latencyMs":42})");
  const HeaderMap headers{{"x-lower", "1"}};
  // The default bound keeps all 11 bytes of the body and 5 keeps "hello"; the reported size stays
  // 11 in both rounds.
  for (std::size_t bound : {kDefaultMaxBodyBytes, std::size_t{5}}) {
    AgentRunner runner(conn_->ID(), bound);
    auto got = runner.Execute(base::Context::Background(), "POST", "https://h/api", headers, std::string("b"), 0s);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->StatusCode, 503);
    // Names are put in canonical form, but "bad name", which holds a space, is kept as it came.
    EXPECT_EQ(got->ResponseHeaders, (ResponseHeaderMap{{"Content-Type", {"text/plain"}},
                                                       {"X-Multi-Word", {"v"}},
                                                       {"bad name", {"kept"}}}));
    EXPECT_EQ(got->ResponseBody, std::string("hello agent").substr(0, bound));
    EXPECT_EQ(got->ResponseBodySize, 11);
    EXPECT_EQ(got->Latency, 42ms);
    EXPECT_EQ(got->RequestURL, "https://h/api");
    EXPECT_EQ(got->RequestMethod, "POST");
    EXPECT_EQ(got->RequestHeaders, headers);
    EXPECT_EQ(got->RequestBody, "b");
  }
}

TEST_F(AgentRunnerTest, ReplyFailuresHaveTheirOwnTexts) {
  struct Case {
    std::string type, payload, want;
  };
  // An error payload without a readable message still gives the "agent error: " prefix, with
  // nothing after it. The decode cases name the member at fault, except for [1], where the payload
  // as a whole has the wrong type.
  const Case cases[] = {
      {"webtask.error", R"({"message":"dial tcp 10.0.0.1:80: connection refused"})",
       "agent error: dial tcp 10.0.0.1:80: connection refused"},
      {"webtask.error", "not json", "agent error: "},
      {"webtask.error", R"({"message":7})", "agent error: "},
      {"shell.run.ok", R"({"exitCode":0})", "unexpected response type: shell.run.ok"},
      {"webtask.run.ok", R"({"statusCode":"200"})", "decode webtask.run.ok reply: statusCode is not an integer"},
      {"webtask.run.ok", R"({"latencyMs":1.5})", "decode webtask.run.ok reply: latencyMs is not an integer"},
      {"webtask.run.ok", R"({"responseHeaders":{"A":["x"]}})", "decode webtask.run.ok reply: responseHeaders.A is not text"},
      {"webtask.run.ok", R"({"responseBody":{}})", "decode webtask.run.ok reply: responseBody is not text"},
      {"webtask.run.ok", R"([1])", "decode webtask.run.ok reply: payload is not an object"},
  };
  AgentRunner runner(conn_->ID());
  for (const auto& c : cases) {
    ReplyWith(c.type, c.payload);
    auto got = runner.Execute(base::Context::Background(), "GET", "https://h/", std::nullopt, std::nullopt, 1s);
    ASSERT_FALSE(got.has_value()) << c.payload;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // Text that is no JSON at all gives the JSON reader's own error.
  ReplyWith("webtask.run.ok", "{broken");
  auto got = runner.Execute(base::Context::Background(), "GET", "https://h/", std::nullopt, std::nullopt, 1s);
  ASSERT_FALSE(got.has_value());
  // Only a part is compared, since the rest of the text is the JSON reader's own wording.
  EXPECT_NE(got.error().message().find("parse error"), std::string::npos) << got.error().message();
  // Members left out read as zero values.
  ReplyWith("webtask.run.ok", "null");
  got = runner.Execute(base::Context::Background(), "GET", "https://h/", std::nullopt, std::nullopt, 1s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->StatusCode, 0);
  EXPECT_TRUE(got->ResponseHeaders.empty());
}

TEST_F(AgentRunnerTest, ExchangeFailuresComeBackUnchanged) {
  conn_->SetResponder([](const SentMessage&) { return std::nullopt; });  // the agent never answers
  AgentRunner runner(conn_->ID());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  // The caller's context ends the wait long before the 60 s told to the agent.
  auto got = runner.Execute(ctx, "GET", "https://h/", std::nullopt, std::nullopt, 60s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "context deadline exceeded");

  // Without a deadline of the caller's, the wait ends the reply grace after
  // the limit the agent was told.
  auto started = std::chrono::steady_clock::now();
  got = runner.Execute(base::Context::Background(), "GET", "https://h/", std::nullopt, std::nullopt, 100ms);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "context deadline exceeded");
  // 100ms told plus 5s of grace makes at least 5.1s. Only the lower bound is checked, as a busy
  // machine may take longer.
  EXPECT_GE(waited, 100ms + kAgentReplyGrace);

  // The closed connection is still registered, so the lookup succeeds and the error comes from the
  // exchange, not from "agent not connected".
  conn_->Close();
  got = runner.Execute(base::Context::Background(), "GET", "https://h/", std::nullopt, std::nullopt, 1s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "agent connection closed");
}

TEST_F(AgentRunnerTest, RefusesAbsentAgentsAndUnsafeRequests) {
  // This ID was never registered, so the call fails at the lookup, before the request is checked.
  AgentRunner absent(agentmux::NewUUID());
  auto got = absent.Execute(base::Context::Background(), "GET", "https://h/", std::nullopt, std::nullopt, 1s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "agent not connected");

  // A good answer stands ready, so a request that slipped through would succeed and trip the
  // checks below.
  ReplyWith("webtask.run.ok", "{}");
  AgentRunner runner(conn_->ID());
  // Put on the wire as it is, the CR LF in this value would start a second header, X-B.
  got = runner.Execute(base::Context::Background(), "GET", "https://h/", HeaderMap{{"X-A", "v\r\nX-B: 1"}},
                       std::nullopt, 1s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "create request: invalid header field value for \"X-A\"");
  got = runner.Execute(base::Context::Background(), "GET", "file:///etc/passwd", std::nullopt, std::nullopt, 1s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "create request: unsupported protocol scheme \"file\"");
  // Both requests were refused before they reached the connection, not by the agent's reply.
  EXPECT_TRUE(conn_->Sent().empty());
}

}  // namespace
}  // namespace orvalis::webtaskrun
