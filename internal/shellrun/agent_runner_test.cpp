// The agent form of the shell runner against the in-process agent double:
// the shell.run request as it goes on the wire, every kind of reply, and a
// reply that never comes.

#include "internal/shellrun/agent_runner.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/agentmux/fake_conn.h"
#include "internal/db/models/models.h"

namespace orvalis::shellrun {
namespace {

using namespace std::chrono_literals;
using agentmux::FakeConn;
using agentmux::Reply;
using agentmux::SentMessage;
using base::Context;

// Gives empty text when there is no error, so a test that must tell the two apart checks has_value
// as well.
std::string ErrorText(const RunResult& r) { return r.error ? r.error->message() : ""; }

// Each test registers a fake connection under a new id in the process-wide registry, the one
// RunAgent looks in. The new id keeps the tests apart.
class RunAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    id_ = agentmux::NewUUID();
    conn_ = std::make_shared<FakeConn>(id_);
    agentmux::DefaultManager().Register(conn_);
  }
  // The registry outlives the test, so the entry has to be removed by hand.
  void TearDown() override { agentmux::DefaultManager().Unregister(id_); }

  // An empty reply makes the agent stay silent, which is how the tests get a request that is never
  // answered.
  void AnswerWith(std::optional<Reply> reply) {
    conn_->SetResponder([reply](const SentMessage&) { return reply; });
  }
  // The payload sent, with timeoutMs checked to lie in [lo, hi] and zeroed.
  std::string SentPayload(std::int64_t lo, std::int64_t hi) {
    // Looks only at the first message of the current connection, so a test that checks several
    // payloads needs a new connection for each.
    auto sent = conn_->Sent();
    EXPECT_FALSE(sent.empty());
    // EXPECT does not stop the test, so this return keeps sent[0] from being read in an empty
    // list.
    if (sent.empty()) return "";
    EXPECT_EQ(sent[0].type, "shell.run");
    auto p = sent[0].payload;
    EXPECT_GE(p["timeoutMs"].get<std::int64_t>(), lo);
    EXPECT_LE(p["timeoutMs"].get<std::int64_t>(), hi);
    // The time left differs from run to run; with it zeroed, the rest can be compared as exact
    // text.
    p["timeoutMs"] = 0;
    return base::DumpJson(p);
  }

  std::string id_;
  std::shared_ptr<FakeConn> conn_;
};

// Compares whole payload texts, so key order, nulls and left-out keys are all fixed. Each case
// adds its own keys to a common beginning.
TEST_F(RunAgentTest, RequestPayloadKeepsItsKeyOrderAndLeavesOutWhatIsUnset) {
  ShellCommand cmd;
  // Set to empty on purpose: the default is /bin/sh, as the last payload of this test shows.
  cmd.shell_path = "";
  cmd.run_mode = "command";
  cmd.command = "echo 'it'";
  // Given as B, A but expected as A, B, because the map keeps its names sorted.
  cmd.env = std::map<std::string, std::string>{{"B", "2"}, {"A", "it's"}};
  struct Case {
    const char* name;
    std::optional<SSHConfig> hop;
    Privilege priv;
    std::string payload;
  };
  db::models::ShellConnection conn;
  conn.Host = "db1";
  conn.SSHUsername = "deploy";
  conn.AuthMethod = "password";
  conn.SSHPassword = "pw";
  conn.SudoPassword = "hop-sudo";
  // The same hop without a sudo password, to show that the one in Privilege is then used.
  SSHConfig no_sudo_hop = SSHHopOf(conn);
  no_sudo_hop.SudoPassword.reset();
  const std::string head =
      R"({"shellPath":"","runMode":"command","command":"echo 'it'","scriptText":null,"workingDir":null,)"
      R"("env":{"A":"it's","B":"2"},"timeoutMs":0)";
  const Case cases[] = {
      {"plain", std::nullopt, {}, head + "}"},
      {"sudo with its password, run-as user", std::nullopt, {true, "nobody", "s3"},
       head + R"(,"sudo":true,"runAsUser":"nobody","sudoPassword":"s3"})"},
      {"sudo off leaves the flag out but keeps the password", std::nullopt, {false, std::nullopt, "s3"},
       head + R"(,"sudoPassword":"s3"})"},
      {"ssh hop; its sudo password wins, an absent port is 22", SSHHopOf(conn), {true, std::nullopt, "s3"},
       head + R"(,"sudo":true,"sudoPassword":"hop-sudo","mode":"ssh","host":"db1","port":22,)"
              R"("sshUsername":"deploy","authMethod":"password","sshPassword":"pw"})"},
      {"ssh hop without sudo password keeps the argument's", no_sudo_hop, {false, std::nullopt, "s3"},
       head + R"(,"sudoPassword":"s3","mode":"ssh","host":"db1","port":22,)"
              R"("sshUsername":"deploy","authMethod":"password","sshPassword":"pw"})"},
  };
  for (const auto& c : cases) {
    // A new connection under the same id takes the place of the last one, so the first message
    // SentPayload sees belongs to this case.
    conn_ = std::make_shared<FakeConn>(id_);
    agentmux::DefaultManager().Register(conn_);
    AnswerWith(Reply{"shell.run.ok", R"({"exitCode":0,"stdout":"","stderr":""})"});
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 5s);
    auto r = RunAgent(ctx, id_, cmd, c.hop, c.priv);
    EXPECT_EQ(ErrorText(r), "") << c.name;
    // With a deadline of 5 s, up to one second may pass before the payload is built.
    EXPECT_EQ(SentPayload(4000, 5000), c.payload) << c.name;
  }

  // Without an environment map "env" is null; without a deadline the agent
  // gets 30 seconds.
  conn_ = std::make_shared<FakeConn>(id_);
  agentmux::DefaultManager().Register(conn_);
  AnswerWith(Reply{"shell.run.ok", R"({"exitCode":0})"});
  ShellCommand bare;
  bare.run_mode = "script";
  bare.script_text = "echo hi";
  auto r = RunAgent(Context::Background(), id_, bare, std::nullopt, {});
  EXPECT_EQ(ErrorText(r), "");
  // 30000 ms less the moment between reading the clock and building the payload.
  EXPECT_EQ(SentPayload(29000, 30000),
            R"({"shellPath":"/bin/sh","runMode":"script","command":null,"scriptText":"echo hi","workingDir":null,)"
            R"("env":null,"timeoutMs":0})");
}

// Goes through the kinds of reply and checks how each one ends. A reply of "shell.run.ok"
// completes whatever its code, so 3 is not an error, while an unreadable payload, "shell.error" or
// another type gives -1.
TEST_F(RunAgentTest, RepliesAndFailures) {
  struct Case {
    const char* name;
    std::optional<Reply> reply;
    int exit_code;
    bool completed;
    std::string error;
    std::string out, err;
  };
  const Case cases[] = {
      {"success", Reply{"shell.run.ok", R"({"exitCode":0,"stdout":"out\n","stderr":"err\n"})"}, 0, true, "",
       "out\n", "err\n"},
      {"a non-zero code is no error", Reply{"shell.run.ok", R"({"exitCode":3,"stdout":"x"})"}, 3, true, "", "x", ""},
      {"bad payload", Reply{"shell.run.ok", R"({"exitCode":"3"})"}, -1, false,
       "decode shell.run.ok: exitCode is not an integer", "", ""},
      {"not JSON", Reply{"shell.run.ok", "{"}, -1, false, "decode shell.run.ok: ", "", ""},
      {"agent error with message", Reply{"shell.error", R"({"code":"x","message":"no shell"})"}, -1, false,
       "no shell", "", ""},
      {"agent error without message", Reply{"shell.error", "null"}, -1, false, "agent shell error", "", ""},
      {"other reply", Reply{"sql.error", "{}"}, -1, false, "unexpected response: sql.error", "", ""},
  };
  ShellCommand cmd;
  cmd.command = "x";
  for (const auto& c : cases) {
    AnswerWith(c.reply);
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 5s);
    auto r = RunAgent(ctx, id_, cmd, std::nullopt, {});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r.completed, c.completed) << c.name;
    EXPECT_EQ(r.RunnerFailed(), !c.completed) << c.name;
    // Only the beginning is compared, since the JSON parser adds its own words after "decode
    // shell.run.ok: ". An empty expectation would match any text, so the next check looks at
    // whether there is an error at all.
    EXPECT_TRUE(ErrorText(r).starts_with(c.error)) << c.name << ": " << ErrorText(r);
    EXPECT_EQ(r.error.has_value(), !c.error.empty()) << c.name;
    EXPECT_EQ(r.stdout_data.bytes, c.out) << c.name;
    EXPECT_EQ(r.stderr_data.bytes, c.err) << c.name;
  }

  // An agent that is not connected: exit code -1 (a 0 would read as success
  // in the step's row).
  auto gone = RunAgent(Context::Background(), agentmux::NewUUID(), cmd, std::nullopt, {});
  EXPECT_EQ(gone.exit_code, -1);
  EXPECT_EQ(ErrorText(gone), "agent not connected");
  EXPECT_TRUE(gone.RunnerFailed());

  // A variable name that would change the agent's command is refused
  // before anything is sent.
  conn_ = std::make_shared<FakeConn>(id_);
  // The earlier connection already holds the messages of the cases above; on this new one an empty
  // list proves that nothing was sent.
  agentmux::DefaultManager().Register(conn_);
  ShellCommand bad = cmd;
  bad.env = std::map<std::string, std::string>{{"X;id", "1"}};
  auto refused = RunAgent(Context::Background(), id_, bad, std::nullopt, {});
  EXPECT_EQ(refused.exit_code, -1);
  EXPECT_EQ(ErrorText(refused), "invalid environment variable name \"X;id\"");
  EXPECT_TRUE(conn_->Sent().empty());
}

// "hello world" has 11 bytes. With a limit of 5, "tail" keeps the last five, "world"; "Tail" is
// not taken as that mode and the first five, "hello", are kept. A limit of 0 does not empty the
// output: the default limit applies. The flag tells whether bytes were dropped and the number is
// the size before the cut.
TEST_F(RunAgentTest, OutputIsCutLikeTheOtherRunners) {
  AnswerWith(Reply{"shell.run.ok", R"({"exitCode":0,"stdout":"hello world","stderr":"abc"})"});
  struct Case {
    OutputLimit limit;
    StreamOutput out, err;
  };
  const Case cases[] = {
      {{5, "tail"}, {"world", true, 11}, {"abc", false, 3}},
      {{5, "Tail"}, {"hello", true, 11}, {"abc", false, 3}},
      {{0, "tail"}, {"hello world", false, 11}, {"abc", false, 3}},
  };
  for (const auto& c : cases) {
    ShellCommand cmd;
    cmd.command = "x";
    cmd.output = c.limit;
    auto r = RunAgent(Context::Background(), id_, cmd, std::nullopt, {});
    EXPECT_EQ(r.stdout_data, c.out) << c.limit.max_bytes << " " << c.limit.mode;
    EXPECT_EQ(r.stderr_data, c.err) << c.limit.max_bytes << " " << c.limit.mode;
  }
}

// Covers the two ways out of a wait without a reply: the caller's deadline passes, or the
// connection closes.
TEST_F(RunAgentTest, AWaitEndsWithTheContextOrTheConnection) {
  AnswerWith(std::nullopt);
  ShellCommand cmd;
  cmd.command = "sleep 100";

  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 100ms);
  auto timed_out = RunAgent(ctx, id_, cmd, std::nullopt, {});
  EXPECT_EQ(timed_out.exit_code, -1);
  EXPECT_EQ(ErrorText(timed_out), "context deadline exceeded");
  // The agent is told to stop what it was asked to do.
  ASSERT_EQ(conn_->SentTypes().size(), 2u);
  // The second message carries the id of the request, which ties it to the command that is to
  // stop.
  EXPECT_EQ(conn_->Sent()[1].id, conn_->Sent()[0].id);

  // Started before the call because RunAgent blocks this thread. The lambda holds its own shared
  // pointer, and the jthread joins at the end of the test.
  std::jthread closer([conn = conn_] {
    std::this_thread::sleep_for(50ms);
    conn->Close();
  });
  // Without a deadline the wait would last 32 s, so the close after 50 ms is what ends it.
  auto closed = RunAgent(Context::Background(), id_, cmd, std::nullopt, {});
  EXPECT_EQ(closed.exit_code, -1);
  EXPECT_EQ(ErrorText(closed), "agent connection closed");
}

}  // namespace
}  // namespace orvalis::shellrun
