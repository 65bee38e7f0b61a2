// Tests of database connections against real databases (PostgreSQL and
// MariaDB started by scripts/test.sh, SQLite files), the ODBC engines'
// failure paths, and agents through the in-process agent double.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/agentmux/fake_conn.h"
#include "internal/base/text.h"
#include "internal/testutil/testutil.h"
#include "ovrestapi/connections.h"
#include "ovrestapi/connections_test_fixture.h"

namespace orvalis::ovrestapi {
namespace {

using agentmux::FakeConn;
using agentmux::Reply;
using agentmux::SentMessage;

// Drives the stored and the draft connection test routes through the API fixture and checks the
// JSON answer together with the status columns left on the row. Rows are created over HTTP by Add,
// then tested by id with TestStored, while Draft posts unsaved settings. ConnectAgent puts a
// scripted agent into the manager the server side looks agents up in, so a test can choose the
// reply and read what was sent. TearDown has to take that agent out again. The PostgreSQL and
// MariaDB cases take their addresses from environment variables.
class DbConnectionTestsTest : public testing::DbConnectionsApiTest {
 protected:
  void TearDown() override {
    // The registration sits in the manager, not in the fixture, so dropping agent_ alone would
    // leave the agent listed there for later tests.
    if (agent_) agentmux::DefaultManager().Unregister(agent_->ID());
    DbConnectionsApiTest::TearDown();
  }

  // The counter gives each connection of a test its own name: c1, c2 and so on. An empty agent is
  // left out of the body, so the row has no agent at all rather than a blank one.
  std::int64_t Add(const std::string& driver, const std::string& dsn, const std::string& agent = "") {
    base::Json body{{"name", "c" + std::to_string(++n_)}, {"driver", driver}, {"dsn", dsn}};
    if (!agent.empty()) body["agentUuid"] = agent;
    return Create("/connections", base::DumpJson(body));
  }
  testing::ConnAnswer TestStored(std::int64_t id) { return Do("POST", "/connections/" + std::to_string(id) + "/test", "{}"); }
  testing::ConnAnswer Draft(const base::Json& body) { return Do("POST", "/connections/test", base::DumpJson(body)); }

  std::shared_ptr<FakeConn> ConnectAgent() {
    agent_ = std::make_shared<FakeConn>(agentmux::NewUUID());
    agentmux::DefaultManager().Register(agent_);
    return agent_;
  }

  std::shared_ptr<FakeConn> agent_;
  int n_ = 0;
};

// Changes the first match only and returns the text unchanged when there is none. The password
// cases below therefore need the service address to contain the expected password literally.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_F(DbConnectionTestsTest, SQLiteFilesAndTheStoreItself) {
  auto file = std::filesystem::path(store_.dir()) / "app.db";
  // A file of zero bytes is enough: SELECT 1 needs no table, but the file has to exist.
  std::ofstream(file).close();
  struct Case {
    std::string driver, dsn;
    bool ok;
    std::string message;  // prefix
  };
  // The second row covers driver names in mixed case and the "file:" form of a path. For "db2" the
  // address does not matter, because the driver is checked before the address is looked at.
  const Case cases[] = {
      {"sqlite", file.string(), true, "connection ok"},
      {"SQLite", "file:" + file.string(), true, "connection ok"},
      {"sqlite", "/no/such/dir/x.db", false, "sqlite database file not found: /no/such/dir/x.db"},
      {"sqlite", store_.path(), false, "sqlite database is the server's own store and cannot be used"},
      {"sqlite", "", false, "empty DSN"},
      {"db2", "x", false, "driver db2 not supported yet"},
  };
  for (const auto& c : cases) {
    auto a = Draft({{"driver", c.driver}, {"dsn", c.dsn}});
    // A failed connection test is still a successful request: the status stays 200 and "ok"
    // carries the outcome.
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json["ok"], c.ok) << c.dsn;
    EXPECT_TRUE(a.json["message"].get<std::string>().starts_with(c.message)) << c.dsn << " -> " << a.body;
  }
  auto none = Draft(base::Json::object());
  // With no driver the engine name is empty, so the message keeps the spaces from both sides of
  // it: "driver " + "" + " not supported yet".
  EXPECT_EQ(none.json["message"], "driver  not supported yet");
}

TEST_F(DbConnectionTestsTest, StoredTestRecordsItsOutcome) {
  // Only the path is made here. The file is created later, so the same row first fails and then
  // succeeds.
  auto file = std::filesystem::path(store_.dir()) / "app.db";
  auto id = Add("sqlite", file.string());
  // Moves the clock away from the creation time, so last_checked_at can only match if it is taken
  // when the test runs.
  clock_.Advance(std::chrono::minutes(5));
  auto a = TestStored(id);
  EXPECT_EQ(a.json, (base::Json{{"ok", false}, {"message", "sqlite database file not found: " + file.string()}}));
  EXPECT_EQ(Column("db_connections", id, "last_status"), "error");
  EXPECT_EQ(Column("db_connections", id, "last_error"), "sqlite database file not found: " + file.string());
  EXPECT_EQ(Column("db_connections", id, "last_checked_at").substr(0, 16), "2026-03-10 12:35");
  std::ofstream(file).close();
  // The stored test takes its settings from the row and never parses the body, so text that is not
  // JSON does no harm.
  a = Do("POST", "/connections/" + std::to_string(id) + "/test", "this body is ignored");
  EXPECT_EQ(a.json, (base::Json{{"ok", true}, {"message", "connection ok"}}));
  EXPECT_EQ(Column("db_connections", id, "last_status"), "ok");
  // Success must clear the error left by the run before, not just change the status.
  EXPECT_EQ(Column("db_connections", id, "last_error"), "<null>");
  EXPECT_EQ(Do("GET", "/connections/" + std::to_string(id)).json["lastStatus"], "ok");

  // An address that cannot be decrypted is never tried as an empty one.
  ASSERT_TRUE(store_.pool().Exec("UPDATE db_connections SET dsn = 'enc:AAAA' WHERE id = ?", {db::SqlValue(id)}));
  a = TestStored(id);
  EXPECT_EQ(a.json["ok"], false);
  EXPECT_TRUE(a.json["message"].get<std::string>().starts_with("cannot decrypt the stored address")) << a.body;
  EXPECT_EQ(Column("db_connections", id, "last_status"), "error");
}

TEST_F(DbConnectionTestsTest, PostgreSQLAndMariaDB) {
  ORVALIS_REQUIRE_SERVICE(pg, "ORVALIS_TEST_PG_DSN");
  ORVALIS_REQUIRE_SERVICE(my, "ORVALIS_TEST_MYSQL_DSN");
  const std::string pw = "orvalis-test-pw";
  const std::string wrong = "wr0ng-secret-77";
  struct Case {
    std::string driver, dsn;
    bool ok;
  };
  // "cockroach" and "mariadb" are not in the runner's list of engines. They pass only because the
  // driver name is normalized to "postgres" and "mysql" first.
  const Case cases[] = {
      {"postgres", pg, true},
      {"cockroach", pg, true},
      {"postgres", Replace(pg, pw, wrong), false},
      {"mariadb", my, true},
      {"mysql", Replace(my, pw, wrong), false},
  };
  for (const auto& c : cases) {
    auto id = Add(c.driver, c.dsn);
    auto a = TestStored(id);
    EXPECT_EQ(a.json["ok"], c.ok) << c.driver << ": " << a.body;
    std::string message = a.json["message"].get<std::string>();
    if (c.ok) {
      EXPECT_EQ(message, "connection ok");
      EXPECT_EQ(Column("db_connections", id, "last_error"), "<null>");
    } else {
      EXPECT_FALSE(message.empty());
      // The wrong password is part of the tested address, so a client library's error could repeat
      // it. It must be missing from the answer and from last_error, which both come from the same
      // redacted message.
      EXPECT_EQ(message.find(wrong), std::string::npos) << message;
      EXPECT_EQ(Column("db_connections", id, "last_error").find(wrong), std::string::npos);
      EXPECT_EQ(Column("db_connections", id, "last_status"), "error");
    }
  }
}

TEST_F(DbConnectionTestsTest, DraftBorrowsTheStoredPasswordOnlyForTheStoredTarget) {
  ORVALIS_REQUIRE_SERVICE(pg, "ORVALIS_TEST_PG_DSN");
  auto id = Add("postgres", pg);
  // Two ways an editor can send the address back: with the password dropped, or with it masked as
  // ***. Both have to be filled in from the stored row.
  const std::string without = Replace(pg, ":orvalis-test-pw@", "@");
  const std::string masked = Replace(pg, ":orvalis-test-pw@", ":***@");
  auto a = Draft({{"id", id}, {"driver", "postgres"}, {"dsn", without}});
  EXPECT_EQ(a.json["ok"], true) << a.body;
  // "pgx" instead of the stored "postgres" still counts as the same target, so the password is
  // borrowed here too.
  EXPECT_EQ(Draft({{"id", id}, {"driver", "pgx"}, {"dsn", masked}}).json["ok"], true);
  // Another host name for the same server is another target, and another
  // agent too: the stored password stays behind.
  a = Draft({{"id", id}, {"driver", "postgres"}, {"dsn", Replace(without, "127.0.0.1", "localhost")}});
  EXPECT_EQ(a.json["ok"], false) << a.body;
  a = Draft({{"id", id}, {"driver", "postgres"}, {"dsn", without}, {"agentUuid", "some-agent"}});
  // The row has no agent, so "some-agent" is a change of agent. The test then goes to that agent,
  // which is not registered, and ends before any database is reached.
  EXPECT_EQ(a.json["message"], "agent not connected");
  // Without an id, or with an id that names no row, the address is tested as sent.
  EXPECT_EQ(Draft({{"driver", "postgres"}, {"dsn", without}}).json["ok"], false);
  // When the row is not found, the handler uses an empty stored address and skips the merge.
  EXPECT_EQ(Draft({{"id", 999}, {"driver", "postgres"}, {"dsn", without}}).json["ok"], false);
  // Nothing is stored by a draft test.
  EXPECT_EQ(Column("db_connections", id, "last_status"), "<null>");
}

TEST_F(DbConnectionTestsTest, OdbcEnginesFailWithoutTheirSecrets) {
  const std::string secret = "odbc-s3cret-41";
  // The secret is placed in URL user info, in a key=value list and in a form without a scheme,
  // since redaction has to find it in each of them. The host addresses use port 1 so that the
  // connection fails.
  const std::pair<std::string, std::string> cases[] = {
      {"mssql", "sqlserver://sa:" + secret + "@127.0.0.1:1?database=master"},
      {"sqlserver", "server=127.0.0.1,1;user id=sa;password=" + secret},
      {"oracle", "oracle://scott:" + secret + "@127.0.0.1:1/svc"},
      {"snowflake", "u:" + secret + "@acct/db"},
  };
  for (const auto& [driver, dsn] : cases) {
    auto a = Draft({{"driver", driver}, {"dsn", dsn}});
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.json["ok"], false) << driver;
    EXPECT_FALSE(a.json["message"].get<std::string>().empty()) << driver;
    // Searches the whole body, so a secret in any other field would be caught as well.
    EXPECT_EQ(a.body.find(secret), std::string::npos) << a.body;
  }
}

TEST_F(DbConnectionTestsTest, ThroughTheConnectionsAgent) {
  auto agent = ConnectAgent();
  struct Case {
    // An empty optional means that the agent gives no reply.
    std::optional<Reply> reply;
    bool ok;
    std::string message;
  };
  // Only "sql.query.ok" counts as success. An error without a message gets a fixed text, and a
  // reply of another type is named in the message.
  const Case cases[] = {
      {Reply{"sql.query.ok", R"({"rowsCount":1,"rowsSample":[{"?column?":1}]})"}, true, "connection ok"},
      {Reply{"sql.error", R"({"message":"password authentication failed"})"}, false, "password authentication failed"},
      {Reply{"sql.error", R"({})"}, false, "agent sql error"},
      {Reply{"shell.run.ok", R"({})"}, false, "unexpected response: shell.run.ok"},
  };
  // The agent id is stored with blanks around it, so these cases also show that it is trimmed
  // before the agent is looked up.
  auto id = Add("postgres", "postgres://u:pw@db/x", "  " + agent->ID() + " ");
  for (const auto& c : cases) {
    // The lambda holds a reference to an element of cases, which lives until the test ends and so
    // outlasts the loop.
    agent->SetResponder([&c](const SentMessage&) { return c.reply; });
    auto a = TestStored(id);
    EXPECT_EQ(a.json["ok"], c.ok) << a.body;
    EXPECT_EQ(a.json["message"], c.message);
    EXPECT_EQ(Column("db_connections", id, "last_status"), c.ok ? "ok" : "error");
  }
  auto sent = agent->Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].type, "sql.query");
  EXPECT_EQ(sent[0].payload.value("sql", ""), "SELECT 1");
  // The agent receives the full address with its password, because it needs both to log in.
  // Masking applies to answers, not to this message.
  EXPECT_EQ(sent[0].payload.value("dsn", ""), "postgres://u:pw@db/x");

  // An agent that never answers: the test ends with its 5-second limit.
  agent->SetResponder([](const SentMessage&) { return std::optional<Reply>(); });
  auto silent = TestStored(id);
  EXPECT_EQ(silent.json["ok"], false);
  // The wording of the timeout is left open; the user just has to get some text.
  EXPECT_FALSE(silent.json["message"].get<std::string>().empty());

  // Not connected: the registry's text, whatever its case, reads exactly so.
  auto gone = Add("postgres", "postgres://u@db/x", "no-such-agent");
  auto a = TestStored(gone);
  EXPECT_EQ(a.json, (base::Json{{"ok", false}, {"message", "agent not connected"}}));
  EXPECT_EQ(Column("db_connections", gone, "last_error"), "agent not connected");
  // A blank agent id tests from the server.
  auto blank = Add("sqlite", "/no/such.db", "   ");
  // The message about the missing file comes from the server's own SQLite check, which shows that
  // blanks were not taken for an agent id.
  EXPECT_TRUE(TestStored(blank).json["message"].get<std::string>().starts_with("sqlite database file not found"));
}

}  // namespace
}  // namespace orvalis::ovrestapi
