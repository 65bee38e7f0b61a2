// The probes against real peers: SQLite files, PostgreSQL and MariaDB when
// the test services run, the local shell, the SSH test server, a loopback
// HTTP server, and the in-process agent double for the agent paths.

#include "internal/connhealth/probes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/agentmux/fake_conn.h"
#include "internal/secret/secret.h"
#include "internal/sshutil/known_hosts.h"
#include "internal/testutil/testutil.h"
#include "internal/webtaskrun/testserver.h"

namespace orvalis::connhealth {
namespace {

using agentmux::FakeConn;
using agentmux::Reply;
using agentmux::SentMessage;
using testing::HasSubstr;
using testing::Not;

const base::Context& Ctx() {
  static base::Context ctx = base::Context::Background();
  return ctx;
}

std::string Encrypted(std::string_view plain) {
  auto enc = secret::Encrypt(plain);
  EXPECT_TRUE(enc) << enc.error().message();
  return enc ? *enc : "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ProbeTest : public testing::Test {
 protected:
  void SetUp() override { secret::Setup("connhealth-probe-test-key"); }
  void TearDown() override {
    for (const auto& id : agents_) agentmux::DefaultManager().Unregister(id);
    secret::Reset();
  }

  // A connected agent double answering every request with `reply`.
  std::shared_ptr<FakeConn> Agent(std::optional<Reply> reply) {
    auto conn = std::make_shared<FakeConn>(agentmux::NewUUID());
    conn->SetResponder([reply](const SentMessage&) { return reply; });
    agentmux::DefaultManager().Register(conn);
    agents_.push_back(conn->ID());
    return conn;
  }

  testutil::TempDir dir_;
  std::vector<std::string> agents_;
};

db::models::DbConnection Database(std::string driver, std::optional<std::string> dsn) {
  db::models::DbConnection c;
  c.ID = 1;
  c.Name = "db";
  c.Driver = std::move(driver);
  c.Dsn = std::move(dsn);
  return c;
}

TEST_F(ProbeTest, DatabaseOutcomes) {
  const std::string file = dir_.Join("probe.sqlite");
  std::ofstream{file};  // an empty file is an empty database
  const int closed = testutil::FreePort();
  struct Case {
    const char* name;
    std::string driver;
    std::optional<std::string> dsn;
    std::string status;
    std::string message;  // exact, or a part of it when `part`
    bool part = false;
  };
  const Case cases[] = {
      {"sqlite file, driver name trimmed and folded", " SQLite ", Encrypted(file), "ok", "connection ok"},
      {"unencrypted address used as stored", "sqlite", file, "ok", "connection ok"},
      {"unsupported driver", "DB2", Encrypted(file), "error", "unsupported driver: db2"},
      {"alias normalised before the check", "cockroach", "", "error", "empty DSN"},
      {"no address", "sqlite", std::nullopt, "error", "empty DSN"},
      {"blank address", "postgres", Encrypted("  "), "error", "empty DSN"},
      {"undecryptable address", "postgres", "enc:AAAAAAAAAAAAAAAAAAAAAAAAAAAA", "error",
       "failed to decrypt connection dsn"},
      {"closed port", "postgres",
       Encrypted("postgres://probe:pg-s3cret@127.0.0.1:" + std::to_string(closed) + "/x?sslmode=disable"), "error",
       "", true},
      {"closed port, MariaDB form", "mariadb",
       Encrypted("probe:my-s3cret@tcp(127.0.0.1:" + std::to_string(closed) + ")/x"), "error", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = probeDatabaseOnce(Ctx(), Database(c.driver, c.dsn));
    EXPECT_EQ(r.status, c.status);
    if (c.part) {
      EXPECT_THAT(r.message, HasSubstr(c.message));
      EXPECT_THAT(r.message, Not(HasSubstr("s3cret")));
    } else {
      EXPECT_EQ(r.message, c.message);
    }
  }
}

// The address with its password (user:password@, URL or MySQL form) replaced.
std::string WithPassword(std::string dsn, const std::string& password) {
  auto scheme = dsn.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  auto colon = dsn.find(':', start);
  auto at = dsn.find('@', start);
  if (colon == std::string::npos || at == std::string::npos || colon > at) return dsn;
  return dsn.replace(colon + 1, at - colon - 1, password);
}

TEST_F(ProbeTest, DatabaseServersAnswerAndWrongPasswordsStayOutOfTheMessage) {
  ORVALIS_REQUIRE_SERVICE(pg, "ORVALIS_TEST_PG_DSN");
  ORVALIS_REQUIRE_SERVICE(my, "ORVALIS_TEST_MYSQL_DSN");
  EXPECT_EQ(probeDatabaseOnce(Ctx(), Database("postgresql", Encrypted(pg))).status, "ok");
  EXPECT_EQ(probeDatabaseOnce(Ctx(), Database("mariadb", Encrypted(my))).status, "ok");
  // The same servers with a password they refuse.
  for (const auto& [driver, dsn] : {std::pair{"postgres", pg}, std::pair{"mysql", my}}) {
    SCOPED_TRACE(driver);
    auto r = probeDatabaseOnce(Ctx(), Database(driver, Encrypted(WithPassword(dsn, "wr0ng-s3cret"))));
    EXPECT_EQ(r.status, "error");
    EXPECT_FALSE(r.message.empty());
    EXPECT_THAT(r.message, Not(HasSubstr("wr0ng-s3cret")));
  }
}

TEST_F(ProbeTest, DatabaseThroughAnAgent) {
  auto agent = Agent(Reply{"sql.query.ok", R"({"rowsCount":1,"rowsSample":[{"1":1}]})"});
  auto conn = Database("postgres", Encrypted("postgres://u:p@db/x"));
  conn.AgentUUID = "  " + agent->ID() + " ";
  auto r = probeDatabaseOnce(Ctx(), conn);
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.message, "connection ok");
  ASSERT_EQ(agent->SentTypes(), std::vector<std::string>{"sql.query"});
  EXPECT_EQ(agent->Sent()[0].payload["sql"], "SELECT 1");

  conn.AgentUUID = agentmux::NewUUID();  // an agent that is not connected
  r = probeDatabaseOnce(Ctx(), conn);
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.message, "agent not connected");
}

db::models::ShellConnection Shell(std::string mode) {
  db::models::ShellConnection c;
  c.ID = 1;
  c.Name = "sh";
  c.Mode = std::move(mode);
  return c;
}

TEST_F(ProbeTest, ShellOnTheServer) {
  struct Case {
    const char* name;
    db::models::ShellConnection conn;
    std::string status;
    std::string message;
  };
  auto unknown_user = Shell("localhost");
  unknown_user.RunAsUser = "no-such-user-here";
  auto undecryptable = Shell("ssh");
  undecryptable.Host = "127.0.0.1";
  undecryptable.AuthMethod = "password";
  undecryptable.SSHPassword = "enc:AAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const Case cases[] = {
      {"localhost", Shell("localhost"), "ok", "connection ok"},
      {"empty mode runs locally", Shell(""), "ok", "connection ok"},
      {"mode compared in lower case", Shell("LocalHost"), "ok", "connection ok"},
      {"sudo refuses an unknown run-as user", unknown_user, "error", "exit code 1"},
      {"a secret that cannot be decrypted", undecryptable, "error", "failed to decrypt shell connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = probeShellOnce(Ctx(), c.conn);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST_F(ProbeTest, ShellThroughAnAgent) {
  struct Case {
    const char* name;
    std::string mode;
    std::string reply;
    std::string status;
    std::string message;
    std::string shell_path;
    bool hop;
  };
  const Case cases[] = {
      {"local mode: the agent's own shell", "localhost", R"({"exitCode":0})", "ok", "connection ok", "", false},
      {"non-zero exit", "localhost", R"({"exitCode":2})", "error", "exit code 2", "", false},
      {"ssh mode: the hop with port 22", "SSH", R"({"exitCode":0})", "ok", "connection ok", "/bin/sh", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = Agent(Reply{"shell.run.ok", c.reply});
    auto conn = Shell(c.mode);
    conn.AgentUUID = agent->ID();
    conn.Host = "db1";
    conn.SSHUsername = "deploy";
    conn.AuthMethod = "password";
    conn.SSHPassword = Encrypted("hop-pw");
    auto r = probeShellOnce(Ctx(), conn);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message, c.message);
    auto sent = agent->Sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto& p = sent[0].payload;
    EXPECT_EQ(p["command"], "echo ok");
    EXPECT_EQ(p["runMode"], "command");
    EXPECT_EQ(p["shellPath"], c.shell_path);
    EXPECT_LE(p["timeoutMs"].get<std::int64_t>(), 5000);
    if (c.hop) {
      EXPECT_EQ(p["mode"], "ssh");
      EXPECT_EQ(p["host"], "db1");
      EXPECT_EQ(p["port"], 22);
      EXPECT_EQ(p["sshPassword"], "hop-pw");
    } else {
      EXPECT_FALSE(p.contains("host"));
    }
  }
  auto offline = Shell("localhost");
  offline.AgentUUID = agentmux::NewUUID();
  auto r = probeShellOnce(Ctx(), offline);
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.message, "agent not connected");
}

TEST_F(ProbeTest, ShellOverSSH) {
  ORVALIS_REQUIRE_SERVICE(host, "ORVALIS_TEST_SSH_HOST");
  ORVALIS_REQUIRE_SERVICE(port, "ORVALIS_TEST_SSH_PORT");
  ORVALIS_REQUIRE_SERVICE(user, "ORVALIS_TEST_SSH_USER");
  ORVALIS_REQUIRE_SERVICE(password, "ORVALIS_TEST_SSH_PASSWORD");
  ORVALIS_REQUIRE_SERVICE(key_file, "ORVALIS_TEST_SSH_KEY_FILE");
  // The test server's key is recorded at first contact.
  sshutil::SetKnownHostsFile(sshutil::KnownHostsPath(dir_.path()));
  auto conn = Shell("ssh");
  conn.Host = host;
  conn.Port = std::stoll(port);
  conn.SSHUsername = user;
  struct Case {
    const char* name;
    std::string auth;
    std::optional<std::string> password;
    std::optional<std::string> key;
    std::string status;
  };
  const Case cases[] = {
      {"password", "password", Encrypted(password), std::nullopt, "ok"},
      {"key", "key", std::nullopt, Encrypted(ReadFile(key_file)), "ok"},
      {"wrong password", "password", Encrypted("wr0ng-s3cret"), std::nullopt, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conn.AuthMethod = c.auth;
    conn.SSHPassword = c.password;
    conn.SSHPrivateKey = c.key;
    auto r = probeShellOnce(Ctx(), conn);
    EXPECT_EQ(r.status, c.status) << r.message;
    EXPECT_THAT(r.message, Not(HasSubstr("wr0ng-s3cret")));
  }
  sshutil::SetKnownHostsFile("");
}

db::models::WebtaskConnection Web(std::optional<std::string> base_url) {
  db::models::WebtaskConnection c;
  c.ID = 1;
  c.Name = "web";
  c.BaseURL = std::move(base_url);
  c.AuthType = "bearer";
  c.AuthConfig = base::Json{{"token", "never-sent"}};
  return c;
}

TEST_F(ProbeTest, WebtaskOutcomes) {
  webtaskrun::TestServer server;
  const std::string closed = "http://user:url-s3cret@127.0.0.1:" + std::to_string(testutil::FreePort()) + "/?key=q-s3cret";
  struct Case {
    const char* name;
    std::optional<std::string> url;
    std::string status;
    std::string message;  // empty: any message without a secret
  };
  const Case cases[] = {
      {"204", server.URL("/status/204"), "ok", "connection ok"},
      {"redirect status counts as reachable", server.URL("/status/302"), "ok", "connection ok"},
      {"authentication is not applied", server.URL("/auth/bearer?token=never-sent"), "error", "HTTP status 401"},
      {"server error", server.URL("/status/500"), "error", "HTTP status 500"},
      {"no base URL", std::nullopt, "error", "empty base URL"},
      {"empty base URL", "", "error", "empty base URL"},
      {"unreachable port", closed, "error", ""},
  };
  Probes probes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = probeWebtaskOnce(Ctx(), probes, Web(c.url));
    EXPECT_EQ(r.status, c.status);
    if (c.message.empty()) {
      EXPECT_THAT(r.message, Not(HasSubstr("s3cret")));
      EXPECT_FALSE(r.message.empty());
    } else {
      EXPECT_EQ(r.message, c.message);
    }
  }
  for (const auto& req : server.Requests()) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_FALSE(req.HasHeader("Authorization"));
  }
}

TEST_F(ProbeTest, WebtaskThroughAnAgent) {
  auto agent = Agent(Reply{"webtask.run.ok", R"({"statusCode":503})"});
  auto conn = Web("https://svc.example/health");
  conn.AgentUUID = agent->ID();
  auto r = probeWebtaskOnce(Ctx(), Probes{}, conn);
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.message, "HTTP status 503");
  auto sent = agent->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, "webtask.run");
  EXPECT_EQ(sent[0].payload["url"], "https://svc.example/health");
  EXPECT_EQ(sent[0].payload["timeoutMs"], 5000);

  conn.AgentUUID = agentmux::NewUUID();
  r = probeWebtaskOnce(Ctx(), Probes{}, conn);
  EXPECT_EQ(r.status, "error");
  EXPECT_THAT(r.message, HasSubstr("agent not connected"));
}

}  // namespace
}  // namespace orvalis::connhealth
