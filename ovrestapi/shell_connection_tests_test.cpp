/*
 * Checks how a shell connection is tested, from the command line that is built up to the routes
 * that report and store the outcome. The first tests call the internal functions directly with
 * hand-built rows. ShellTestApiTest goes through the routes with a fake agent in the default
 * manager, so what is sent to the agent can be read back. ShellTestSSHServer needs a real SSH
 * server and trusts its host key through a known hosts file in a temporary directory. Both
 * fixtures change state outside themselves in SetUp and undo it in TearDown.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agentmux/fake_conn.h"
#include "internal/log/log_capture.h"
#include "internal/shellrun/command_form.h"
#include "internal/sshutil/key_pair.h"
#include "internal/sshutil/known_hosts.h"
#include "internal/testutil/testutil.h"
#include "ovrestapi/shell_connections_internal.h"
#include "ovrestapi/shell_connections_test_fixture.h"

namespace orvalis::ovrestapi::testing {
namespace {

using namespace std::chrono_literals;
using agentmux::FakeConn;
using agentmux::Reply;
using agentmux::SentMessage;
using db::models::ShellConnection;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The prefix and the text for stdin have to fit together. With sudo set and the password "pw" the
// line gets sudo -S, which reads the password from stdin, so the input is "pw\n". With an empty
// password it gets sudo -n, which fails instead of prompting, and there is no input.
TEST(ShellTestLine, SudoPrefixAndPasswordLine) {
  struct Case {
    const char* name;
    shellrun::Privilege priv;
    std::string line;
    std::optional<std::string> input;
  };
  // The last case shows two rules at once. The quote in a'b closes the shell string, adds an
  // escaped quote and opens it again. The password is left out although one is given, since the
  // sudo flag is false and only the run-as user asks for the prefix.
  const Case cases[] = {
      {"plain", {false, std::nullopt, std::nullopt}, "echo ok", std::nullopt},
      {"blank run-as is none", {false, std::string("  "), std::string("pw")}, "echo ok", std::nullopt},
      {"sudo with password", {true, std::nullopt, std::string("pw")}, "sudo -S -- echo ok", "pw\n"},
      {"sudo without password", {true, std::nullopt, std::string("")}, "sudo -n -- echo ok", std::nullopt},
      {"run-as with a quote", {false, std::string("a'b"), std::string("pw")}, "sudo -n -u 'a'\\''b' -- echo ok",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto form = shellrun::RemoteLineForm("echo ok", c.priv);
    EXPECT_EQ(form.line, c.line) << c.name;
    EXPECT_EQ(form.stdin_text, c.input) << c.name;
  }
}

// A non-blank agent UUID wins over the mode, so agent a-1 with mode ssh goes through the agent.
// Without one the trimmed, lower-cased mode decides, and an empty mode runs locally.
TEST(ShellTestPath, AgentFirstThenMode) {
  auto conn = [](std::optional<std::string> agent, std::string mode) {
    ShellConnection c;
    c.AgentUUID = agent;
    c.Mode = mode;
    return c;
  };
  struct Case {
    ShellConnection conn;
    shellTestPath path;
  };
  const Case cases[] = {
      {conn("a-1", "ssh"), shellTestPath::Agent},   {conn(" a ", ""), shellTestPath::Agent},
      {conn("  ", "ssh"), shellTestPath::SSH},      {conn(std::nullopt, " SSH "), shellTestPath::SSH},
      {conn(std::nullopt, ""), shellTestPath::Local}, {conn(std::nullopt, "LocalHost"), shellTestPath::Local},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseShellTestPath(c.conn), c.path) << c.conn.AgentUUID.value_or("-") << "/" << c.conn.Mode;
  }
}

TEST(ShellTestLocal, EchoOkAndTheErrorOutput) {
  ShellConnection conn;
  conn.Mode = "localhost";
  auto ok = testLocalShellConnection(base::Context::Background(), conn);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.message, "localhost connectivity ok");

  conn.RunAsUser = "no-such-user-orvalis";
  auto bad = testLocalShellConnection(base::Context::Background(), conn);
  EXPECT_FALSE(bad.ok);
  EXPECT_THAT(bad.message, ::testing::StartsWith("local shell test failed: exit status 1: sudo: "));
  EXPECT_THAT(bad.message, ::testing::HasSubstr("no-such-user-orvalis"));

  // This part needs root, since sudo run by root asks for no password. The padded name also shows
  // that the run-as user is trimmed before it reaches sudo.
  if (geteuid() == 0) {
    conn.RunAsUser = " nobody ";
    conn.Sudo = true;
    conn.SudoPassword = "ignored by root";
    auto as_nobody = testLocalShellConnection(base::Context::Background(), conn);
    EXPECT_TRUE(as_nobody.ok) << as_nobody.message;
  }
}

TEST(ShellTestSSH, BadTargetsFailBeforeDialling) {
  ShellConnection conn;
  conn.Mode = "ssh";
  conn.Host = "127.0.0.1";
  conn.SSHUsername = "u";
  conn.AuthMethod = "password";
  conn.SSHPassword = "p";
  struct Case {
    const char* name;
    std::function<void(ShellConnection&)> edit;
    std::string message;
  };
  // The unreadable key case clears the method but keeps the password p. The expected key error
  // shows that a private key given without a method is tried as key auth, ahead of the password.
  const Case cases[] = {
      {"port beyond 65535", [](auto& c) { c.Port = 70000; }, "invalid ssh parameters"},
      {"no host", [](auto& c) { c.Host.reset(); }, "invalid ssh parameters"},
      {"blank user", [](auto& c) { c.SSHUsername = " "; }, "invalid ssh parameters"},
      {"cleared password", [](auto& c) { c.SSHPassword.reset(); }, "password auth selected but password is empty"},
      {"key without key", [](auto& c) { c.AuthMethod = "key"; }, "key auth selected but private key is empty"},
      {"unreadable key",
       [](auto& c) {
         c.AuthMethod.reset();
         c.SSHPrivateKey = "not a key";
       },
       "parse private key: "},
  };
  for (const auto& c : cases) {
    ShellConnection copy = conn;
    c.edit(copy);
    auto st = trySSHCommand(base::Context::Background(), copy, "echo ok");
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st.error().message(), ::testing::StartsWith(c.message)) << c.name;
  }
}

// A listener that accepts and never speaks: the attempt ends with the limit.
TEST(ShellTestSSH, ASilentHostEndsWithTheLimit) {
  // The kernel completes the handshake for the backlog; nobody answers.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The zeroed address leaves sin_port at 0, so bind lets the kernel pick a free port. getsockname
  // then writes that port back into addr, so it has to come after bind and before Port is set.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ShellConnection conn;
  conn.Mode = "ssh";
  conn.Host = "127.0.0.1";
  conn.Port = ntohs(addr.sin_port);
  conn.SSHUsername = "u";
  conn.AuthMethod = "password";
  conn.SSHPassword = "p";
  // The listener never sends anything, so the attempt can end only through this limit, and the
  // test takes about a second and a half.
  auto limit = base::WithTimeout(base::Context::Background(), 1500ms);
  auto outcome = runShellTest(limit.ctx, conn);
  EXPECT_FALSE(outcome.ok);
  EXPECT_THAT(outcome.message, ::testing::StartsWith("ssh test failed: "));
  close(fd);
}

// Adds an agent to the API fixture: a FakeConn under a new UUID, registered in the default
// manager, so a connection row that carries agent_id_ reaches it.
class ShellTestApiTest : public ShellApiTest {
 protected:
  void SetUp() override {
    ShellApiTest::SetUp();
    agent_id_ = agentmux::NewUUID();
    agent_ = std::make_shared<FakeConn>(agent_id_);
    agentmux::DefaultManager().Register(agent_);
  }
  void TearDown() override {
    agentmux::DefaultManager().Unregister(agent_id_);
    ShellApiTest::TearDown();
  }
  // Gives the same reply to each message from now on, until the next call replaces the responder.
  void AgentAnswers(std::optional<Reply> reply) {
    agent_->SetResponder([reply](const SentMessage&) { return reply; });
  }
  // The payload of the last shell.run, without its time limit.
  base::OrderedJson LastRun() {
    auto sent = agent_->Sent();
    EXPECT_FALSE(sent.empty());
    // EXPECT_FALSE marks the test as failed but does not stop it, so this return keeps back() from
    // being called on an empty list.
    if (sent.empty()) return {};
    auto p = sent.back().payload;
    p.erase("timeoutMs");
    return p;
  }
  Answer Test(std::int64_t id) { return Do("POST", "/shell/connections/" + std::to_string(id) + "/test"); }

  std::string agent_id_;
  std::shared_ptr<FakeConn> agent_;
};

TEST_F(ShellTestApiTest, AgentPathByMode) {
  AgentAnswers(Reply{"shell.run.ok", R"({"exitCode":0})"});
  auto local = Add("local", [&](ShellConnection& c) { c.AgentUUID = " " + agent_id_ + " "; });
  auto a = Test(local);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json, (base::Json{{"ok", true}, {"message", "agent connectivity ok"}}));
  auto run = LastRun();
  EXPECT_EQ(run["shellPath"], "") << run.dump();
  EXPECT_EQ(run["command"], "echo ok");
  EXPECT_FALSE(run.contains("host"));

  // The port is left unset and reaches the agent as 22. The password is stored encrypted and must
  // arrive as plain pw, so it is decrypted before the send.
  auto ssh = Add("ssh", [&](ShellConnection& c) {
    c.AgentUUID = agent_id_;
    c.Mode = "ssh";
    c.Host = "db1";
    c.SSHUsername = "deploy";
    c.AuthMethod = "password";
    c.SSHPassword = Enc("pw");
  });
  a = Test(ssh);
  EXPECT_EQ(a.json["ok"], true);
  run = LastRun();
  EXPECT_EQ(run["shellPath"], "/bin/sh") << run.dump();
  EXPECT_EQ(run["host"], "db1");
  EXPECT_EQ(run["port"], 22);
  EXPECT_EQ(run["sshPassword"], "pw");

  struct Case {
    std::optional<Reply> reply;
    std::string message;
  };
  // The failure text joins the exit code and the trimmed stderr, so exit 3 with "  word\n" gives
  // "exit 3: word". Without stderr the colon goes as well. A shell.error reply contributes its
  // message alone.
  const Case cases[] = {
      {Reply{"shell.run.ok", R"({"exitCode":3,"stderr":"  word\n"})"}, "agent shell test failed: exit 3: word"},
      {Reply{"shell.run.ok", R"({"exitCode":3})"}, "agent shell test failed: exit 3"},
      {Reply{"shell.error", R"({"message":"no shell"})"}, "agent shell test failed: no shell"},
  };
  for (const auto& c : cases) {
    AgentAnswers(c.reply);
    a = Test(ssh);
    EXPECT_EQ(a.json["ok"], false);
    EXPECT_EQ(a.json["message"], c.message);
    EXPECT_EQ(Row(ssh).LastError, c.message);
  }
  agentmux::DefaultManager().Unregister(agent_id_);
  a = Test(ssh);
  EXPECT_EQ(a.json["message"], "agent shell test failed: agent not connected");
  EXPECT_EQ(Row(ssh).LastStatus, "error");
}

TEST_F(ShellTestApiTest, StoredTestWritesOnlyItsThreeColumns) {
  auto id = Add("c", [&](ShellConnection& c) {
    c.LastError = "old";
    c.Enabled = false;  // a disabled connection is tested all the same
  });
  auto before = Row(id);
  // Without this step LastCheckedAt and UpdatedAt could fall on the same instant, and the checks
  // below could not tell whether UpdatedAt had been written.
  clock_.Advance(5min);
  auto a = Test(id);
  EXPECT_EQ(a.json, (base::Json{{"ok", true}, {"message", "localhost connectivity ok"}}));
  auto after = Row(id);
  EXPECT_EQ(after.LastStatus, "ok");
  EXPECT_FALSE(after.LastError);
  EXPECT_EQ(after.LastCheckedAt, clock_.Now());
  EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
  EXPECT_TRUE(Activity().empty());

  // A stored secret that cannot be decrypted fails the test, never runs empty.
  auto broken = Add("broken", [](ShellConnection& c) {
    c.Mode = "ssh";
    c.Host = "h";
    c.SSHUsername = "u";
    c.AuthMethod = "password";
    c.SSHPassword = "enc:not-a-ciphertext";
  });
  a = Test(broken);
  EXPECT_EQ(a.json["ok"], false);
  EXPECT_THAT(a.json["message"].get<std::string>(), ::testing::StartsWith("ssh test failed: decrypt shell connection"));
  EXPECT_EQ(Row(broken).LastStatus, "error");

  a = Test(999);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.json["message"], "Shell connection not found");
}

// A draft may carry the redaction marker instead of a password. The stored secrets replace it only
// if the draft names a stored row and points at the same target; otherwise a stored password could
// be sent to a host that the draft picks.
TEST_F(ShellTestApiTest, DraftBorrowsStoredSecretsForTheStoredTargetOnly) {
  AgentAnswers(Reply{"shell.run.ok", R"({"exitCode":0})"});
  auto id = Add("c", [&](ShellConnection& c) {
    c.AgentUUID = agent_id_;
    c.Mode = "ssh";
    c.Host = "db1";
    c.Port = 22;
    c.SSHUsername = "deploy";
    c.AuthMethod = "password";
    c.SSHPassword = Enc("stored-pw");
    c.SudoPassword = Enc("stored-sudo");
  });
  auto body = [&](const std::string& id_text, const std::string& host) {
    return R"({"id":)" + id_text + R"(,"name":"c","agent_uuid":")" + agent_id_ + R"(","mode":"ssh","host":")" + host +
           R"(","port":22,"ssh_username":"deploy","auth_method":"password","ssh_password":"<redacted>"})";
  };
  struct Case {
    const char* name;
    std::string body;
    std::string password, sudo;
  };
  // DB1 equals the stored db1 because case is ignored in hosts, so both stored secrets are used.
  // For another host, or for id 999 with no row behind it, the marker is sent on as the literal
  // password and no sudo password is sent.
  const Case cases[] = {
      {"same target", body(std::to_string(id), "DB1"), "stored-pw", "stored-sudo"},
      {"another host", body(std::to_string(id), "evil.example"), "<redacted>", ""},
      {"missing row", body("999", "db1"), "<redacted>", ""},
  };
  for (const auto& c : cases) {
    auto a = Do("POST", "/shell/connections/test", c.body);
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
    EXPECT_EQ(a.json["ok"], true) << c.name << ": " << a.body;
    auto run = LastRun();
    EXPECT_EQ(run["sshPassword"], c.password) << c.name;
    EXPECT_EQ(run.value("sudoPassword", ""), c.sudo) << c.name;
  }

  // The body alone picks the path: no mode and no agent run on this host.
  auto a = Do("POST", "/shell/connections/test", R"({"id":)" + std::to_string(id) + "}");
  EXPECT_EQ(a.json["message"], "localhost connectivity ok");
  // Without an id the draft is held to the rules for creating, where a name is required. The body
  // above, with an id and no name, got through.
  a = Do("POST", "/shell/connections/test", R"({"mode":"localhost"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json["message"], "name is required");
  a = Do("POST", "/shell/connections/test", R"({"id":"1"})");
  EXPECT_EQ(a.json["message"], "Invalid JSON");
  EXPECT_EQ(Row(id).LastStatus, std::nullopt);
}

// Against the SSH server of the test services, its host keys trusted.
class ShellTestSSHServer : public ShellApiTest {
 protected:
  void SetUp() override {
    ShellApiTest::SetUp();
    ORVALIS_REQUIRE_SERVICE(host, "ORVALIS_TEST_SSH_HOST");
    ORVALIS_REQUIRE_SERVICE(port, "ORVALIS_TEST_SSH_PORT");
    ORVALIS_REQUIRE_SERVICE(user, "ORVALIS_TEST_SSH_USER");
    ORVALIS_REQUIRE_SERVICE(password, "ORVALIS_TEST_SSH_PASSWORD");
    ORVALIS_REQUIRE_SERVICE(key_file, "ORVALIS_TEST_SSH_KEY_FILE");
    ORVALIS_REQUIRE_SERVICE(enc_key_file, "ORVALIS_TEST_SSH_ENC_KEY_FILE");
    ORVALIS_REQUIRE_SERVICE(passphrase, "ORVALIS_TEST_SSH_KEY_PASSPHRASE");
    ORVALIS_REQUIRE_SERVICE(pkcs8_file, "ORVALIS_TEST_SSH_PKCS8_KEY_FILE");
    ORVALIS_REQUIRE_SERVICE(host_keys, "ORVALIS_TEST_SSH_HOST_KEYS_FILE");
    host_ = host;
    port_ = std::stoi(port);
    user_ = user;
    password_ = password;
    key_ = ReadFile(key_file);
    enc_key_ = ReadFile(enc_key_file);
    passphrase_ = passphrase;
    pkcs8_key_ = ReadFile(pkcs8_file);
    known_ = sshutil::KnownHostsPath(dir_.path());
    std::string keys = ReadFile(host_keys);
    // Writes one known hosts entry: the name for host and port, a space, and the first line of the
    // host keys file. That line must end in a newline, as a failed find gives npos, and npos + 1
    // is 0, which would cut the key away. The temporary stream is closed at the end of this
    // statement, so the file is complete before it is put to use.
    std::ofstream(known_) << sshutil::KnownHostsName(host_, port_) << " " << keys.substr(0, keys.find('\n') + 1);
    sshutil::SetKnownHostsFile(known_);
  }
  // The known hosts path is set outside the fixture and would otherwise go on pointing into this
  // fixture's temporary directory.
  void TearDown() override {
    sshutil::SetKnownHostsFile("");
    ShellApiTest::TearDown();
  }

  // A password login that works as it stands. The secrets are plain text, because Run hands the
  // row to runShellTest without going through the store.
  ShellConnection Conn() const {
    ShellConnection c;
    c.Mode = "ssh";
    c.Host = host_;
    c.Port = port_;
    c.SSHUsername = user_;
    c.AuthMethod = "password";
    c.SSHPassword = password_;
    return c;
  }
  shellTestOutcome Run(const ShellConnection& c) { return runShellTest(base::Context::Background(), c); }

  testutil::TempDir dir_;
  std::string host_, user_, password_, key_, enc_key_, passphrase_, pkcs8_key_, known_;
  int port_ = 0;
};

TEST_F(ShellTestSSHServer, EveryLoginForm) {
  auto keyed = [&](std::string key, std::optional<std::string> pass) {
    ShellConnection c = Conn();
    c.AuthMethod = "key";
    c.SSHPassword.reset();
    c.SSHPrivateKey = std::move(key);
    c.SSHKeyPass = std::move(pass);
    return c;
  };
  ShellConnection wrong = Conn();
  wrong.SSHPassword = password_ + "-wrong";
  struct Case {
    const char* name;
    ShellConnection conn;
    bool ok;
    std::string message;  // prefix
  };
  // An empty passphrase counts as none for a plain key. An encrypted key without its passphrase
  // fails while the key is parsed, so that case does not depend on the server's answer.
  const Case cases[] = {
      {"password", Conn(), true, "ssh connectivity ok"},
      {"key", keyed(key_, std::nullopt), true, "ssh connectivity ok"},
      {"key, empty passphrase", keyed(key_, ""), true, "ssh connectivity ok"},
      {"encrypted key", keyed(enc_key_, passphrase_), true, "ssh connectivity ok"},
      {"PKCS#8 key", keyed(pkcs8_key_, std::nullopt), true, "ssh connectivity ok"},
      {"wrong password", wrong, false, "ssh test failed: ssh: password authentication failed"},
      {"encrypted key, no passphrase", keyed(enc_key_, std::nullopt), false, "ssh test failed: parse private key: "},
  };
  log::CaptureLog logs(log::Level::kInfo);
  for (const auto& c : cases) {
    auto o = Run(c.conn);
    EXPECT_EQ(o.ok, c.ok) << c.name << ": " << o.message;
    EXPECT_THAT(o.message, ::testing::StartsWith(c.message)) << c.name;
  }
  EXPECT_TRUE(logs.Contains("ssh dialing")) << ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(logs.Contains("port=" + std::to_string(port_))) << ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(logs.Contains("op=shell-test")) << ::testing::PrintToString(logs.lines());
}

// The account has to be one that must give its password to sudo; with passwordless sudo the second
// half would succeed.
TEST_F(ShellTestSSHServer, SudoAsNobody) {
  ShellConnection c = Conn();
  c.Sudo = true;
  c.RunAsUser = "nobody";
  c.SudoPassword = password_;
  auto o = Run(c);
  EXPECT_TRUE(o.ok) << o.message;

  c.SudoPassword.reset();  // sudo -n cannot ask for the password
  o = Run(c);
  EXPECT_FALSE(o.ok);
  EXPECT_THAT(o.message, ::testing::StartsWith("ssh test failed: Process exited with status 1: sudo: "));
}

TEST_F(ShellTestSSHServer, HostKeysFollowTheKnownHostsFile) {
  // A host not yet known is recorded on first contact.
  std::filesystem::remove(known_);
  EXPECT_TRUE(Run(Conn()).ok);
  EXPECT_THAT(ReadFile(known_), ::testing::HasSubstr(sshutil::KnownHostsName(host_, port_) + " "));

  // A changed key is refused.
  auto pair = sshutil::GenerateED25519KeyPair("");
  ASSERT_TRUE(pair);
  // Truncating drops the real key recorded a moment ago. What is left is a new key under the
  // server's own name, so the server's key no longer matches its entry.
  std::ofstream(known_, std::ios::trunc) << sshutil::KnownHostsName(host_, port_) << " " << pair->PublicKey;
  auto o = Run(Conn());
  EXPECT_FALSE(o.ok);
  EXPECT_THAT(o.message, ::testing::StartsWith("ssh test failed: ssh: "));
  EXPECT_THAT(o.message, ::testing::HasSubstr("host key"));
}

TEST_F(ShellTestSSHServer, StoredConnectionThroughTheRoute) {
  // The settings are spliced into the JSON without escaping, so a quote or backslash in them would
  // break the body. Create encrypts the password, and the test has to decrypt it again to log in.
  auto id = Create(R"({"name":"real","mode":"ssh","host":")" + host_ + R"(","port":)" + std::to_string(port_) +
                   R"(,"ssh_username":")" + user_ + R"(","auth_method":"password","ssh_password":")" + password_ +
                   R"("})");
  auto a = Do("POST", "/shell/connections/" + std::to_string(id) + "/test");
  EXPECT_EQ(a.json, (base::Json{{"ok", true}, {"message", "ssh connectivity ok"}}));
  EXPECT_EQ(Row(id).LastStatus, "ok");

  ASSERT_EQ(Do("POST", "/shell/connections/" + std::to_string(id) + "/clear-secret", R"({"field":"ssh_password"})")
                .status,
            204);
  a = Do("POST", "/shell/connections/" + std::to_string(id) + "/test");
  EXPECT_EQ(a.json["message"], "ssh test failed: password auth selected but password is empty");
  EXPECT_EQ(Row(id).LastError, "ssh test failed: password auth selected but password is empty");
}

}  // namespace
}  // namespace orvalis::ovrestapi::testing
