/*
 * Exercises the step check and the dry run through their HTTP routes, where nothing may be logged
 * as activity. Dry runs need a stored connection, so the tests first add one to the fixture's
 * store and then post unsaved steps against its id. SQLite files in the test directory cover step
 * order, failure rules and captured values; the PostgreSQL tests take their server from an
 * environment variable and add what needs a real server, such as cancelling a statement when the
 * client leaves.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "internal/sqlrunner/runner.h"
#include "ovrestapi/actionsapi/actions_test_fixture.h"
#include "ovrestapi/actionsapi/actionsapi.h"
#include "restframe/testclient.h"

namespace orvalis::actionsapi {
namespace {

using testing::Answer;

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class SqlStepCheckTest : public testing::ActionRoutesTest {
 protected:
  SqlStepCheckTest()
      : ActionRoutesTest([](router::Router& r, db::Query* q, const base::Clock* clock) { Register(r, {q, clock}); }) {}

  // The counter gives each connection its own name. A failed insert fails the test and returns 0.
  std::int64_t AddConnection(const std::string& driver, const std::string& dsn) {
    db::models::DbConnection c;
    c.Name = "conn " + std::to_string(++connections_);
    c.Driver = driver;
    c.Dsn = dsn;
    c.AutoCheckEnabled = 0;
    c.AutoCheckIntervalSeconds = 0;
    c.Enabled = false;  // a dry run does not look at the flag
    c.CreatedAt = c.UpdatedAt = clock_.Now();
    EXPECT_TRUE(store_.q().DbConnection.Create(c));
    return c.ID.value_or(0);
  }
  std::int64_t SqliteConnection() {
    // Uses the counter before AddConnection raises it, so the first file is target-0.db and a
    // later call gets a different one.
    std::string path = store_.dir() + "/target-" + std::to_string(connections_) + ".db";
    // Creates an empty file, which SQLite opens as an empty database. It has to exist beforehand,
    // because the run refuses a path without a file.
    std::ofstream{path};
    return AddConnection("sqlite", path);
  }
  // `steps` and `extra` are raw JSON pasted into the body. `extra` must begin with a comma, as in
  // ,"variables":{...}. The dialect is deliberately no real one, since the connection's driver
  // decides.
  Answer Test(std::int64_t conn, const std::string& steps, const std::string& extra = "") {
    return Do("POST", "/actions/test",
              R"({"connectionId":)" + std::to_string(conn) + R"(,"dialect":"ignored","steps":)" + steps + extra + "}");
  }

  int connections_ = 0;
};

TEST_F(SqlStepCheckTest, ValidateStepOutcomes) {
  struct Case {
    std::string name;
    std::string body;
    std::string answer;  // exact; a message beginning "line " is matched as a regex
  };
  // The cases also pin the order of the checks: blank SQL passes before the dialect is looked at,
  // and a missing variable is reported before an unknown dialect. Positions read line:column with
  // columns from 0, so "SELECT 1;\nSELEC 2" fails at 2:0.
  const Case cases[] = {
      {"blanks pass whatever the dialect", R"({"dialect":"oracle","sqlText":"  \n\t "})", R"({"issues":[],"ok":true})"},
      {"dialect compared exactly", R"({"dialect":"Postgres","sqlText":"SELECT 1"})",
       R"({"issues":[{"code":"sql.syntax","message":"unsupported dialect"}],"ok":false})"},
      {"placeholders before the dialect", R"({"dialect":"nosuch","sqlText":"SELECT {{ id }}"})",
       R"({"issues":[{"code":"sql.syntax","message":"template variable \"id\" is defined in SQL but not provided"}],"ok":false})"},
      {"variables fill placeholders", R"({"dialect":"postgres","sqlText":"SELECT {{ id }}","variables":{"id":5}})",
       R"({"issues":[],"ok":true})"},
      {"null variables are none", R"({"dialect":"sqlite","sqlText":"SELECT {{id}}","variables":null})",
       R"({"issues":[{"code":"sql.syntax","message":"template variable \"id\" is defined in SQL but not provided"}],"ok":false})"},
      {"generic reads as PostgreSQL", R"({"dialect":"generic","sqlText":"SELECT 1::int"})", R"({"issues":[],"ok":true})"},
      {"sqlite has no cast operator", R"({"dialect":"sqlite","sqlText":"SELECT 1::int"})", "line 1:[0-9]+ .+"},
      {"syntax error position", R"({"dialect":"postgres","sqlText":"SELECT 1;\nSELEC 2"})", "line 2:0 .+"},
      {"not JSON", R"({"dialect":)", R"({"code":"BadRequest","details":null,"message":"Invalid JSON"})"},
      {"variables no object", R"({"dialect":"postgres","sqlText":"x","variables":"id=5"})",
       R"({"code":"BadRequest","details":null,"message":"Invalid JSON"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Do("POST", "/actions/validate-step", c.body);
    // Only error bodies have a top-level "code", so the expected status follows from the form of
    // the answer: 400 with it, 200 for a verdict, even one with ok false.
    EXPECT_EQ(a.status, a.json.contains("code") ? 400 : 200);
    if (c.answer.starts_with("line ")) {
      EXPECT_EQ(a.json["ok"], false);
      ASSERT_EQ(a.json["issues"].size(), 1u) << a.body;
      EXPECT_EQ(a.json["issues"][0]["code"], "sql.syntax");
      // The pattern must match the whole message; its open end leaves the parser's wording free.
      EXPECT_THAT(a.json["issues"][0]["message"].get<std::string>(), MatchesRegex(c.answer));
    } else {
      EXPECT_EQ(a.body, c.answer);
    }
  }
  EXPECT_TRUE(Activity().empty());
}

TEST_F(SqlStepCheckTest, SqliteDryRun) {
  // One connection serves the whole test, but each request opens its own session on it. The steps
  // below use ~ in their raw string because the )" after INTEGER would end a plain one.
  std::int64_t conn = SqliteConnection();
  // Numbered in body order whatever the body's "order" says; keys in the
  // record's order, empty parts left out.
  auto numbered = Test(conn, R"~([{"order":7,"name":"a","sqlText":"SELECT 1 AS n"},
      {"order":3,"name":"b","sqlText":"CREATE TEMP TABLE t (x INTEGER)"},
      {"order":5,"name":"c","sqlText":"SELECT count(*) AS c FROM t","expectation":{},"outputCapture":{}}])~");
  EXPECT_EQ(numbered.status, 200) << numbered.body;
  // Compared as text, because key order and left-out keys do not show once the answer is parsed.
  // An absent expectation still reports expectationOk true.
  EXPECT_THAT(numbered.body,
              HasSubstr(R"([{"order":1,"name":"a","status":"success","executedCode":"SELECT 1 AS n","rowsCount":1,)"
                        R"("rowsAffected":0,"resultLines":[{"n":1}],"expectationOk":true,"expectationMsg":"ok"},)"));
  ASSERT_EQ(numbered.json.size(), 3u);
  // The body's orders 7, 3, 5 come back as 1, 2, 3, in the sequence in which the steps were sent.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(numbered.json[i]["order"], i + 1);
  EXPECT_EQ(numbered.json[2]["status"], "success") << "one session: the temporary table is still there";

  struct Case {
    std::string on_failure;  // JSON value of "onFailure", empty: absent
    std::size_t results;
  };
  // on_failure is raw JSON, so the third case sends an empty string while the first sends no key
  // at all. Both stop after the failing step, as "exit" does; only "continue" lets the second step
  // run and gives two results.
  for (const Case& c : {Case{"", 1}, Case{R"("exit")", 1}, Case{R"("")", 1}, Case{R"("continue")", 2}}) {
    SCOPED_TRACE(c.on_failure);
    std::string rule = c.on_failure.empty() ? "" : R"(,"onFailure":)" + c.on_failure;
    auto a = Test(conn, R"([{"name":"fails","sqlText":"SELECT * FROM missing")" + rule +
                            R"(},{"name":"after","sqlText":"SELECT 2"}])");
    // A step that fails is part of a successful answer. The status turns to 500 only when the run
    // itself cannot happen.
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(a.json.size(), c.results);
    EXPECT_EQ(a.json[0]["status"], "error");
    EXPECT_THAT(a.json[0]["executionError"].get<std::string>(), HasSubstr("no such table"));
  }

  // Without "variables" a captured value still reaches the next step.
  auto captured = Test(conn, R"([{"name":"emit","sqlText":"SELECT 42 AS n",
      "outputCapture":{"id":{"source":"column","name":"n"}}},{"name":"use","sqlText":"SELECT ${id} AS v"}])");
  ASSERT_EQ(captured.json.size(), 2u) << captured.body;
  EXPECT_EQ(captured.json[0]["capturedVars"].size(), 1u);
  EXPECT_EQ(captured.json[1]["status"], "success") << captured.body;
  // The captured value reaches ${id} as a bound argument and is not pasted into the SQL text.
  EXPECT_EQ(captured.json[1]["executedArgs"], base::Json::array({captured.json[0]["capturedVars"]["id"]}));
  EXPECT_EQ(captured.json[1]["resultLines"][0]["v"], captured.json[0]["capturedVars"]["id"]);
  // Starting variables are bound as well.
  auto given = Test(conn, R"([{"name":"use","sqlText":"SELECT ${x} AS v"}])", R"(,"variables":{"x":"abc"})");
  // The text abc comes back as a value although the SQL has no quotes around ${x}, which works
  // only if it is bound.
  EXPECT_EQ(given.json[0]["resultLines"], base::Json::parse(R"([{"v":"abc"}])"));

  EXPECT_EQ(Test(conn, "[]").body, "[]");
  EXPECT_TRUE(Activity().empty());
}

TEST_F(SqlStepCheckTest, DryRunRequestFailures) {
  // No file is created for this path, so the connection row is found but its session cannot open.
  std::int64_t missing_file = AddConnection("sqlite", store_.dir() + "/no-such.db");
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string answer;  // exact, or the start of the one detail after "Test failed"
  };
  // The 400 cases fail while the body is read, before any connection is looked up. The last case
  // sends no steps and still fails, because the session is opened first.
  const Case cases[] = {
      {"unknown connection", R"({"connectionId":9999,"steps":[]})", 500,
       R"({"code":"Internal","details":null,"message":"Connection not found"})"},
      {"no connection id", R"({"steps":[]})", 500,
       R"({"code":"Internal","details":null,"message":"Connection not found"})"},
      {"not JSON", R"({"connectionId":1,)", 400, R"({"code":"BadRequest","details":null,"message":"Invalid JSON"})"},
      {"text for the id", R"({"connectionId":"1"})", 400,
       R"({"code":"BadRequest","details":null,"message":"Invalid JSON"})"},
      {"fraction for a time limit", R"({"connectionId":1,"steps":[{"timeoutSeconds":0.5}]})", 400,
       R"({"code":"BadRequest","details":null,"message":"Invalid JSON"})"},
      {"session cannot open, even without steps",
       R"({"connectionId":)" + std::to_string(missing_file) + R"(,"steps":[]})", 500,
       "sqlite database file not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Do("POST", "/actions/test", c.body);
    EXPECT_EQ(a.status, c.status);
    // Whole bodies start with a brace. Any other text is searched for in the single detail, since
    // that message may go on with more than the part given here.
    if (c.answer.starts_with("{")) {
      EXPECT_EQ(a.body, c.answer);
    } else {
      EXPECT_EQ(a.json["message"], "Test failed");
      ASSERT_EQ(a.json["details"].size(), 1u) << a.body;
      EXPECT_THAT(a.json["details"][0].get<std::string>(), HasSubstr(c.answer));
    }
  }
}

class PostgresDryRunTest : public SqlStepCheckTest {
 protected:
  void SetUp() override {
    SqlStepCheckTest::SetUp();
    // getenv returns null when the variable is unset, and a std::string must not be assigned from
    // null, so dsn_ then stays empty.
    const char* dsn = std::getenv("ORVALIS_TEST_PG_DSN");
    if (dsn != nullptr) dsn_ = dsn;
  }
  // The statements of other sessions that are still running.
  std::int64_t Running(const std::string& marker) {
    sqlrunner::LocalRunner runner;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    // The marker is bound as $1 and the query's own backend is excluded by pid, so this lookup
    // never counts itself.
    auto r = runner.Query(ctx, "postgres", dsn_,
                          "SELECT count(*) AS n FROM pg_stat_activity WHERE state = 'active' AND query LIKE $1 "
                          "AND pid <> pg_backend_pid()",
                          sqlrunner::Args{sqlutil::Value("%" + marker + "%")}, 1);
    EXPECT_FALSE(r.error) << r.error->message();
    if (r.error || r.rows_sample.empty()) return -1;
    // PostgreSQL's count(*) is a 64-bit integer, which is the only type accepted here.
    const auto* n = r.rows_sample[0].begin()->second.get_if<std::int64_t>();
    return n != nullptr ? *n : -1;
  }
  std::string dsn_;
};

TEST_F(PostgresDryRunTest, StepsRunInOneSession) {
  ORVALIS_REQUIRE_SERVICE(dsn, "ORVALIS_TEST_PG_DSN");
  std::int64_t conn = AddConnection("postgres", dsn);
  // The temporary table made by the first step exists only in its session, so the later reads
  // succeed only if all steps share one.
  auto a = Test(conn, R"([{"order":9,"name":"make","sqlText":"CREATE TEMP TABLE t AS SELECT 7 AS n"},
      {"order":1,"name":"read","sqlText":"SELECT n FROM t","outputCapture":{"id":{"source":"column","name":"n"}},
       "expectation":{"kind":"rowExists"}},
      {"name":"bound","sqlText":"SELECT n + 1 AS m FROM t WHERE n = ${id}::int"},
      {"name":"fails","sqlText":"SELECT * FROM no_such_table","onFailure":"continue"},
      {"name":"stops","sqlText":"SELEC 1"},
      {"name":"never","sqlText":"SELECT 1"}])");
  ASSERT_EQ(a.status, 200) << a.body;
  // Six steps are sent and five answered: "fails" has "continue" and lets the run go on, while
  // "stops" has no rule and ends it before "never".
  ASSERT_EQ(a.json.size(), 5u) << a.body;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a.json[i]["order"], i + 1);
  ASSERT_EQ(a.json[1]["capturedVars"].size(), 1u) << a.body;
  EXPECT_EQ(a.json[2]["executedArgs"], base::Json::array({a.json[1]["capturedVars"]["id"]}));
  // ${id} turns into the placeholder $1 and the cast after it stays. The captured 7 is the
  // argument, so the row matches and n + 1 gives 8.
  EXPECT_EQ(a.json[2]["executedCode"], "SELECT n + 1 AS m FROM t WHERE n = $1::int");
  EXPECT_EQ(a.json[2]["resultLines"], base::Json::parse(R"([{"m":8}])"));
  EXPECT_EQ(a.json[3]["status"], "error");
  EXPECT_EQ(a.json[4]["status"], "error");

  // A free port has no listener, so connecting fails at once. Even an empty list of steps then
  // answers 500.
  auto unreachable = AddConnection("postgres", "postgres://nobody:x@127.0.0.1:" +
                                                   std::to_string(orvalis::testutil::FreePort()) + "/none");
  auto refused = Test(unreachable, "[]");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.json["message"], "Test failed");
}

// A client that goes away ends the running statement on the server.
TEST_F(PostgresDryRunTest, ClientDisconnectCancelsTheStatement) {
  ORVALIS_REQUIRE_SERVICE(dsn, "ORVALIS_TEST_PG_DSN");
  std::int64_t conn = AddConnection("postgres", dsn);
  // The process id keeps test processes that share one server from counting each other's
  // statements.
  const std::string marker = "dry_run_disconnect_" + std::to_string(getpid());
  // The marker is the column's alias, so it appears in the statement text that Running searches.
  // The sleep of 30 seconds is longer than the 15 allowed below and the step's own limit is 60, so
  // neither a normal end nor a timeout should explain the statement going away.
  std::string body = R"({"connectionId":)" + std::to_string(conn) +
                     R"(,"steps":[{"name":"slow","timeoutSeconds":60,"sqlText":"SELECT pg_sleep(30) AS )" + marker +
                     R"("}]})";
  // A raw connection is needed because Do waits for the answer, while this test must hang up
  // before there is one.
  auto client = restframe::TestClient::Connect(lb_.http_port, false);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->SendRaw("POST /actions/test HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                 "Content-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body));
  bool running = false;
  // Waits for the statement to show up, with up to 100 pauses of 50 ms, about 5 seconds plus query
  // time. Closing earlier could end the request before the statement had started and prove
  // nothing.
  for (int i = 0; i < 100 && !running; ++i) {
    running = Running(marker) == 1;
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(running) << "the statement never showed up in pg_stat_activity";
  auto closed_at = std::chrono::steady_clock::now();
  // Destroying the client closes its connection, the only signal the server gets.
  client->reset();
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() - closed_at < std::chrono::seconds(15)) {
    // Only an exact 0 ends the wait; a failed lookup (-1) keeps polling until the deadline.
    gone = Running(marker) == 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the backend still runs the statement";
  // The loop checks its deadline only between lookups, so this also catches a last lookup that
  // succeeded too late.
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, std::chrono::seconds(15));
}

}  // namespace
}  // namespace orvalis::actionsapi
