#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "internal/sshutil/known_hosts.h"
#include "ovrestapi/actionsapi/actions_test_fixture.h"
#include "ovrestapi/shellactionsapi/shellactionsapi.h"
#include "restframe/testclient.h"

namespace orvalis::shellactionsapi {
namespace {

using actionsapi::testing::Answer;

using ::testing::HasSubstr;

// Dry runs on the server ("localhost") and over SSH to the test server.
class ShellDryRunTest : public actionsapi::testing::ActionRoutesTest, public ::testing::WithParamInterface<std::string> {
 protected:
  ShellDryRunTest()
      : ActionRoutesTest([](router::Router& r, db::Query* q, const base::Clock* clock) { Register(r, {q, clock}); }) {}

  void TearDown() override {
    sshutil::SetKnownHostsFile("");
    ActionRoutesTest::TearDown();
  }

  // The connection of the parameter's mode; 0 (and the test skipped) when
  // the SSH server is not there.
  std::int64_t Connection() {
    db::models::ShellConnection sc;
    sc.Name = "target";
    sc.Mode = GetParam();
    sc.AutoCheckEnabled = 0;
    sc.AutoCheckIntervalSeconds = 0;
    sc.Enabled = false;  // a dry run does not look at the flag
    sc.CreatedAt = sc.UpdatedAt = clock_.Now();
    if (GetParam() == "ssh") {
      const char* host = std::getenv("ORVALIS_TEST_SSH_HOST");
      const char* port = std::getenv("ORVALIS_TEST_SSH_PORT");
      const char* user = std::getenv("ORVALIS_TEST_SSH_USER");
      const char* password = std::getenv("ORVALIS_TEST_SSH_PASSWORD");
      if (host == nullptr || port == nullptr || user == nullptr || password == nullptr) return 0;
      sshutil::SetKnownHostsFile(sshutil::KnownHostsPath(store_.dir()));
      sc.Host = host;
      sc.Port = std::stoll(port);
      sc.SSHUsername = user;
      sc.AuthMethod = "password";
      sc.SSHPassword = password;
    }
    EXPECT_TRUE(store_.q().ShellConnection.Create(sc));
    return sc.ID.value_or(0);
  }
  Answer Test(std::int64_t conn, const std::string& steps, const std::string& extra = "") {
    return Do("POST", "/shell/actions/test",
              R"({"shellConnectionId":)" + std::to_string(conn) + R"(,"steps":)" + steps + extra + "}");
  }
};

#define REQUIRE_CONNECTION(var)                                                              \
  std::int64_t var = Connection();                                                           \
  if (var == 0) {                                                                            \
    if (testutil::ServicesRequired()) FAIL() << "ORVALIS_TEST_SSH_* is not set";             \
    GTEST_SKIP() << "ORVALIS_TEST_SSH_* is not set; run scripts/test.sh to start services"; \
  }

INSTANTIATE_TEST_SUITE_P(LocalAndSsh, ShellDryRunTest, ::testing::Values("localhost", "ssh"),
                         [](const auto& info) { return info.param == "ssh" ? "Ssh" : "Local"; });

TEST_P(ShellDryRunTest, StepsNumberCapAndCapture) {
  REQUIRE_CONNECTION(conn);
  auto a = Test(conn, R"~([
      {"order":5,"name":"tiny","runMode":"command","command":"printf abc"},
      {"order":9,"name":"capped","runMode":"command","command":"printf 0123456789abcdef; printf err >&2",
       "outputCaptureMaxBytes":10,"outputTruncation":"head"},
      {"order":9,"name":"emit","runMode":"script","scriptText":"echo id=42","outputCaptureMaxBytes":100,
       "outputCapture":{"id":{"source":"regex","pattern":"id=(\\d+)"}}},
      {"name":"use","runMode":"command","command":"echo \"got ${id} $GREETING\"","env":{"GREETING":"hi"},
       "outputCaptureMaxBytes":100}])~");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.json.size(), 4u) << a.body;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a.json[i]["order"], i + 1);
  // Without the key a step keeps one byte of each stream (the last one).
  EXPECT_EQ(a.json[0]["stdout"], "c");
  EXPECT_EQ(a.json[0]["stdoutTruncated"], true);
  EXPECT_EQ(a.json[1]["stdout"], "0123456789");
  EXPECT_EQ(a.json[1]["stdoutTruncated"], true);
  EXPECT_EQ(a.json[1]["stderr"], "err");
  EXPECT_EQ(a.json[1]["stderrTruncated"], false);
  EXPECT_EQ(a.json[2]["executedCode"], "echo id=42");
  EXPECT_EQ(a.json[2]["capturedVars"], (base::Json{{"id", "42"}}));
  EXPECT_EQ(a.json[3]["stdout"], "got 42 hi\n");
  EXPECT_EQ(a.json[3]["executedCode"], "echo \"got 42 $GREETING\"");
  EXPECT_THAT(a.body, HasSubstr(R"({"order":1,"name":"tiny","status":"success","executedCode":"printf abc",)"
                                R"("exitCode":0,"stdout":"c","stderr":"","stdoutTruncated":true,)"
                                R"("stderrTruncated":false,"expectationOk":true,"expectationMsg":"ok"})"));
  EXPECT_TRUE(Activity().empty());
}

TEST_P(ShellDryRunTest, FailureRuleAndStartingVariables) {
  REQUIRE_CONNECTION(conn);
  struct Case {
    std::string on_failure;  // JSON value, empty: absent
    std::size_t results;
  };
  for (const Case& c : {Case{"", 1}, Case{R"("exit")", 1}, Case{R"("continue")", 2}}) {
    SCOPED_TRACE(c.on_failure);
    std::string rule = c.on_failure.empty() ? "" : R"(,"onFailure":)" + c.on_failure;
    auto a = Test(conn, R"([{"name":"fails","runMode":"command","command":"exit 3")" + rule +
                            R"(},{"name":"after","runMode":"command","command":"echo ${who}","outputCaptureMaxBytes":50}])",
                  R"(,"variables":{"who":"me"})");
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(a.json.size(), c.results) << a.body;
    EXPECT_EQ(a.json[0]["status"], "error");
    EXPECT_EQ(a.json[0]["exitCode"], 3);
    if (c.results == 2) {
      EXPECT_EQ(a.json[1]["stdout"], "me\n");
    }
  }
  EXPECT_EQ(Test(conn, "[]").body, "[]");
}

class ShellDryRunRequestTest : public actionsapi::testing::ActionRoutesTest {
 protected:
  ShellDryRunRequestTest()
      : ActionRoutesTest([](router::Router& r, db::Query* q, const base::Clock* clock) { Register(r, {q, clock}); }) {}
  std::int64_t LocalConnection() {
    db::models::ShellConnection sc;
    sc.Name = "here";
    sc.Mode = "localhost";
    sc.AutoCheckEnabled = 0;
    sc.AutoCheckIntervalSeconds = 0;
    sc.Enabled = true;
    sc.CreatedAt = sc.UpdatedAt = clock_.Now();
    EXPECT_TRUE(store_.q().ShellConnection.Create(sc));
    return sc.ID.value_or(0);
  }
};

TEST_F(ShellDryRunRequestTest, RequestFailures) {
  const std::string conn = std::to_string(LocalConnection());
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"shellConnectionId":9999,"steps":[]})", 500,
       R"({"code":"Internal","details":null,"message":"Connection not found"})"},
      {R"({"steps":[]})", 500, R"({"code":"Internal","details":null,"message":"Connection not found"})"},
      {R"({"shellConnectionId":)" + conn + R"(,"steps":[{"env":{"N":1}}]})", 400,
       R"({"code":"BadRequest","details":null,"message":"Invalid JSON"})"},
      {R"({"shellConnectionId":)" + conn + R"(,"variables":[1]})", 400,
       R"({"code":"BadRequest","details":null,"message":"Invalid JSON"})"},
      {R"(nope)", 400, R"({"code":"BadRequest","details":null,"message":"Invalid JSON"})"},
  };
  for (const auto& c : cases) {
    auto a = Do("POST", "/shell/actions/test", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
  }
}

// A client that goes away ends the running step: its whole process group
// is killed long before the step's own limit.
TEST_F(ShellDryRunRequestTest, ClientDisconnectKillsTheStep) {
  std::random_device rd;
  const std::string marker = std::to_string(300 + rd() % 600) + ".75";
  std::string body = R"({"shellConnectionId":)" + std::to_string(LocalConnection()) +
                     R"(,"steps":[{"name":"slow","runMode":"command","timeoutSeconds":120,)"
                     R"("command":"sleep )" + marker + R"( & sleep )" + marker + R"(; wait"}]})";
  // The command lines of the step's own processes ("sleep" NUL marker).
  auto sleeping = [&] { return testutil::ProcessesWith(std::string("sleep") + '\0' + marker); };
  auto client = restframe::TestClient::Connect(lb_.http_port, false);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->SendRaw("POST /shell/actions/test HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body));
  for (int i = 0; i < 250 && sleeping() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(sleeping(), 2);
  client->reset();
  for (int i = 0; i < 500 && sleeping() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sleeping(), 0) << "a process of the step is left";
}

}  // namespace
}  // namespace orvalis::shellactionsapi
