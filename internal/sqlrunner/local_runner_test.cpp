// The local runners against real databases: SQLite files, the PostgreSQL
// and MariaDB servers of the test services, and the ODBC path through
// Debian's PostgreSQL and SQLite ODBC drivers.

#include "internal/sqlrunner/runner.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/text.h"
#include "internal/base/time_text.h"
#include "internal/sqlrunner/client.h"
#include "internal/testutil/testutil.h"
#include "pkg/sqlutil/sqlutil.h"

namespace orvalis::sqlrunner {
namespace {

using namespace std::chrono_literals;
using base::Context;
using sqlutil::Value;

// Makes an empty SQLite database file.
void CreateSqliteFile(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE seed(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

struct Backend {
  std::string name;
  std::string driver;  // as a connection would store it
  std::string env;     // service variable with the data source name; empty for SQLite files
  std::string long_sql;
};

const Backend kBackends[] = {
    {"sqlite", "sqlite", "",
     "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"},
    {"postgres", "PostgreSQL", "ORVALIS_TEST_PG_DSN", "SELECT pg_sleep(30)"},
    {"mariadb", "MariaDB", "ORVALIS_TEST_MYSQL_DSN", "SELECT SLEEP(30)"},
    // An ODBC connection string names its own driver; the snowflake kind
    // passes it on as written and binds with "?" like the maker's driver.
    {"odbc_postgres", "snowflake", "ORVALIS_TEST_PG_ODBC_DSN", "SELECT pg_sleep(30)"},
    {"odbc_sqlite", "snowflake", "",
     "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"},
};

void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

class LocalRunnerTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    const Backend& b = GetParam();
    if (b.name == "sqlite" || b.name == "odbc_sqlite") {
      std::string path = dir_.Join("app.db");
      CreateSqliteFile(path);
      dsn_ = b.name == "sqlite" ? path : "Driver=SQLite3;Database=" + path;
    } else if (b.env == "ORVALIS_TEST_PG_DSN") {
      ORVALIS_REQUIRE_SERVICE(dsn, "ORVALIS_TEST_PG_DSN");
      dsn_ = dsn;
    } else if (b.env == "ORVALIS_TEST_MYSQL_DSN") {
      ORVALIS_REQUIRE_SERVICE(dsn, "ORVALIS_TEST_MYSQL_DSN");
      dsn_ = dsn;
    } else {
      ORVALIS_REQUIRE_SERVICE(dsn, "ORVALIS_TEST_PG_ODBC_DSN");
      dsn_ = dsn;
    }
    static std::atomic<int> counter{0};
    table_ = "t_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    Must("CREATE TABLE " + table_ + " (id INTEGER, label VARCHAR(20))");
    std::string insert = "INSERT INTO " + table_ + " (id, label) VALUES ";
    for (int i = 1; i <= 10; ++i) insert += (i > 1 ? ", (" : "(") + std::to_string(i) + ", 'row" + std::to_string(i) + "')";
    Must(insert);
  }

  void TearDown() override {
    if (!table_.empty() && !dsn_.empty()) (void)Exec("DROP TABLE " + table_);
  }

  base::Result<std::int64_t> Exec(const std::string& sql, const Args& args = {}) {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 20s);
    return runner_.Exec(ctx, driver(), dsn_, sql, args);
  }
  void Must(const std::string& sql) {
    auto r = Exec(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }
  QueryResult Query(const std::string& sql, const Args& args, std::int64_t cap) {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 20s);
    return runner_.Query(ctx, driver(), dsn_, sql, args, cap);
  }
  // The step's SQL with its variable references bound for this driver.
  sqlutil::BoundStatement Bind(const std::string& sql, const sqlutil::Vars& vars) {
    auto b = sqlutil::BindParams(driver(), sql, vars);
    EXPECT_TRUE(b.has_value());
    return b.value_or(sqlutil::BoundStatement{});
  }
  const std::string& driver() const { return GetParam().driver; }

  testutil::TempDir dir_;
  LocalRunner runner_;
  std::string dsn_;
  std::string table_;
};

std::int64_t IntOf(const Value& v) {
  if (auto* i = v.get_if<std::int64_t>()) return *i;
  if (auto* s = v.get_if<std::string>()) return std::stoll(*s);
  ADD_FAILURE() << "not an integer";
  return -1;
}

TEST_P(LocalRunnerTest, QueryReadsAtMostTheRowCap) {
  struct Case {
    std::int64_t cap, want;
  } cases[] = {{3, 3}, {1, 1}, {10, 10}, {50, 10}};
  for (const auto& c : cases) {
    auto r = Query("SELECT id, label FROM " + table_ + " ORDER BY id", {}, c.cap);
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.rows_count, c.want) << "cap " << c.cap;
    ASSERT_EQ(static_cast<std::int64_t>(r.rows_sample.size()), c.want) << "cap " << c.cap;
    EXPECT_EQ(IntOf(r.rows_sample[0].at("id")), 1);
    EXPECT_EQ(r.rows_sample.back().at("label"), Value("row" + std::to_string(c.want)));
  }
  // A later column of the same name replaces an earlier one.
  auto dup = Query("SELECT id AS v, label AS v FROM " + table_ + " WHERE id = 2", {}, 5);
  ASSERT_FALSE(dup.error) << dup.error->message();
  ASSERT_EQ(dup.rows_sample.size(), 1u);
  EXPECT_EQ(dup.rows_sample[0].size(), 1u);
  EXPECT_EQ(dup.rows_sample[0].at("v"), Value("row2"));
}

TEST_P(LocalRunnerTest, BindsVariablesAsArguments) {
  auto b = Bind("SELECT label FROM " + table_ + " WHERE id = ${id} OR label = {{ label }} ORDER BY id",
                {{"id", Value(3)}, {"label", Value("row7")}});
  auto r = Query(b.sql, b.args, 10);
  ASSERT_FALSE(r.error) << b.sql << ": " << r.error->message();
  ASSERT_EQ(r.rows_count, 2);
  EXPECT_EQ(r.rows_sample[0].at("label"), Value("row3"));
  EXPECT_EQ(r.rows_sample[1].at("label"), Value("row7"));

  // A value with quotes stays a value.
  auto evil = Bind("SELECT count(*) AS n FROM " + table_ + " WHERE label = ${v}", {{"v", Value("x' OR '1'='1")}});
  auto n = Query(evil.sql, evil.args, 1);
  ASSERT_FALSE(n.error) << n.error->message();
  EXPECT_EQ(IntOf(n.rows_sample.at(0).at("n")), 0);

  auto ins = Bind("INSERT INTO " + table_ + " (id, label) VALUES (${id}, ${label})", {{"id", Value(11)}, {"label", Value()}});
  auto affected = Exec(ins.sql, ins.args);
  ASSERT_TRUE(affected.has_value()) << affected.error().message();
  EXPECT_EQ(*affected, 1);
  auto null = Query("SELECT label FROM " + table_ + " WHERE id = 11", {}, 1);
  ASSERT_FALSE(null.error) << null.error->message();
  EXPECT_TRUE(null.rows_sample.at(0).at("label").IsNull());
}

TEST_P(LocalRunnerTest, ExecReportsRowsAffectedAndQueryOfAStatementReadsNothing) {
  auto n = Exec("UPDATE " + table_ + " SET label = 'x' WHERE id <= 4");
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 4);
  auto none = Exec("DELETE FROM " + table_ + " WHERE id > 100");
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(*none, 0);

  auto q = Query("UPDATE " + table_ + " SET label = 'y' WHERE id = 1", {}, 10);
  ASSERT_FALSE(q.error) << q.error->message();
  EXPECT_EQ(q.rows_count, 0);
  EXPECT_TRUE(q.rows_sample.empty());
}

TEST_P(LocalRunnerTest, DatabaseErrorsComeBackAndTheSessionGoesOn) {
  auto q = Query("SELECT * FROM no_such_table_here", {}, 10);
  ASSERT_TRUE(q.error);
  EXPECT_NE(q.error->message().find("no_such_table_here"), std::string::npos) << q.error->message();
  EXPECT_EQ(q.rows_count, 0);
  EXPECT_FALSE(Exec("INSERT INTO no_such_table_here VALUES (1)").has_value());

  auto st = runner_.RunInSession(Context::Background(), driver(), dsn_, [&](SessionRunner& s) -> base::Status {
    auto bad = s.Query(Context::Background(), "SELECT * FROM no_such_table_here", {}, 10);
    EXPECT_TRUE(bad.error);
    auto good = s.Query(Context::Background(), "SELECT count(*) AS n FROM " + table_, {}, 10);
    EXPECT_FALSE(good.error) << good.error->message();
    if (!good.error) {
      EXPECT_EQ(IntOf(good.rows_sample.at(0).at("n")), 10);
    }
    return base::Ok();
  });
  EXPECT_TRUE(st.has_value()) << st.error().message();
}

TEST_P(LocalRunnerTest, SessionKeepsStateAndReturnsTheCallbacksResult) {
  int calls = 0;
  auto st = runner_.RunInSession(Context::Background(), driver(), dsn_, [&](SessionRunner& s) -> base::Status {
    ++calls;
    auto ctx = Context::Background();
    auto made = s.Exec(ctx, "CREATE TEMPORARY TABLE scratch (v INTEGER)", {});
    if (!made) return base::Fail(made.error());
    auto b = Bind("INSERT INTO scratch (v) VALUES (${a}), (${b})", {{"a", Value(5)}, {"b", Value(6)}});
    auto ins = s.Exec(ctx, b.sql, b.args);
    if (!ins) return base::Fail(ins.error());
    EXPECT_EQ(*ins, 2);
    auto r = s.Query(ctx, "SELECT v FROM scratch ORDER BY v", {}, 10);
    if (r.error) return base::Fail(*r.error);
    EXPECT_EQ(r.rows_count, 2);
    EXPECT_EQ(IntOf(r.rows_sample.at(1).at("v")), 6);
    return base::Fail("callback says no");
  });
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "callback says no");
}

TEST_P(LocalRunnerTest, TimeLimitCancelsALongStatement) {
  constexpr auto kLimit = 300ms;
  const std::string& sql = GetParam().long_sql;
  {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), kLimit);
    auto start = std::chrono::steady_clock::now();
    auto r = runner_.Query(ctx, driver(), dsn_, sql, {}, 1);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "context deadline exceeded");
    EXPECT_LT(took, kLimit + 1s);
  }
  // In a session the statement is stopped on the server and the session
  // stays usable.
  auto st = runner_.RunInSession(Context::Background(), driver(), dsn_, [&](SessionRunner& s) -> base::Status {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), kLimit);
    auto start = std::chrono::steady_clock::now();
    auto n = s.Exec(ctx, sql, {});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(n.has_value());
    if (!n) {
      EXPECT_EQ(n.error().message(), "context deadline exceeded");
    }
    EXPECT_LT(took, kLimit + 1s);
    auto after = s.Query(Context::Background(), "SELECT count(*) AS n FROM " + table_, {}, 1);
    EXPECT_FALSE(after.error) << after.error->message();
    return base::Ok();
  });
  EXPECT_TRUE(st.has_value()) << st.error().message();

  // A user's cancel ends the statement the same way.
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(kLimit);
    cancel();
  });
  auto n = runner_.Exec(ctx, driver(), dsn_, sql, {});
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "context canceled");
}

INSTANTIATE_TEST_SUITE_P(Backends, LocalRunnerTest, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return info.param.name; });

// Values arrive as the client delivers them.
TEST(LocalRunnerValues, PostgresKinds) {
  ORVALIS_REQUIRE_SERVICE(dsn, "ORVALIS_TEST_PG_DSN");
  LocalRunner runner;
  auto r = runner.Query(Context::Background(), "postgres", dsn,
                        "SELECT 42::int8 AS i, 7::int2 AS s, 1.5::float8 AS d, true AS b, 'x'::text AS t, "
                        "'\\x0102'::bytea AS by, '2024-05-01 13:45:00.5+00'::timestamptz AS ts, "
                        "'2024-05-01'::date AS dt, 12.50::numeric AS n, NULL::int AS nul, $1::int8 + 1 AS arg",
                        {Value("41")}, 1);
  ASSERT_FALSE(r.error) << r.error->message();
  const Row& row = r.rows_sample.at(0);
  EXPECT_EQ(row.at("i"), Value(42));
  EXPECT_EQ(row.at("s"), Value(7));
  EXPECT_EQ(row.at("d"), Value(1.5));
  EXPECT_EQ(row.at("b"), Value(true));
  EXPECT_EQ(row.at("t"), Value("x"));
  EXPECT_EQ(row.at("by"), Value(sqlutil::Bytes{"\x01\x02"}));
  ASSERT_NE(row.at("ts").get_if<sqlutil::Timestamp>(), nullptr);
  EXPECT_EQ(base::FormatRFC3339(row.at("ts").get_if<sqlutil::Timestamp>()->time), "2024-05-01T13:45:00.5Z");
  EXPECT_NE(row.at("dt").get_if<sqlutil::Timestamp>(), nullptr);
  EXPECT_EQ(row.at("n"), Value("12.50"));
  EXPECT_TRUE(row.at("nul").IsNull());
  EXPECT_EQ(row.at("arg"), Value(42));
}

TEST(LocalRunnerValues, MariaDBKindsThroughBothProtocols) {
  ORVALIS_REQUIRE_SERVICE(dsn, "ORVALIS_TEST_MYSQL_DSN");
  LocalRunner runner;
  const std::string sql =
      "SELECT CAST(42 AS SIGNED) AS i, 1.5e0 AS d, 'x' AS t, CAST(X'0102' AS BINARY) AS byt, "
      "CAST('2024-05-01 13:45:00.5' AS DATETIME(1)) AS ts, CAST(12.50 AS DECIMAL(5,2)) AS n, NULL AS nul, "
      "REPEAT('z', 300) AS long_text";
  // Without arguments the text protocol, with arguments a prepared statement.
  for (const Args& args : {Args{}, Args{Value(1)}}) {
    std::string text = args.empty() ? sql : sql + ", ? AS arg";
    auto r = runner.Query(Context::Background(), "mysql", dsn, text, args, 1);
    ASSERT_FALSE(r.error) << r.error->message();
    const Row& row = r.rows_sample.at(0);
    EXPECT_EQ(row.at("i"), Value(42));
    EXPECT_EQ(row.at("d"), Value(1.5));
    EXPECT_EQ(row.at("t"), Value("x"));
    EXPECT_EQ(row.at("byt"), Value(sqlutil::Bytes{"\x01\x02"}));
    ASSERT_NE(row.at("ts").get_if<sqlutil::Timestamp>(), nullptr);
    EXPECT_EQ(base::FormatRFC3339(row.at("ts").get_if<sqlutil::Timestamp>()->time), "2024-05-01T13:45:00.5Z");
    EXPECT_EQ(row.at("n"), Value("12.50"));
    EXPECT_TRUE(row.at("nul").IsNull());
    EXPECT_EQ(row.at("long_text"), Value(std::string(300, 'z')));
  }
}

TEST(LocalRunnerOpen, DriverNamesAndSqliteFiles) {
  testutil::TempDir dir;
  std::string db = dir.Join("app.db");
  CreateSqliteFile(db);
  LocalRunner runner;
  auto ctx = Context::Background();
  struct Case {
    std::string driver, dsn, want_error;  // empty: the query runs
  } cases[] = {
      {"sqlite", db, ""},
      {"SQLite", "file:" + db + "?cache=shared", ""},
      {"sqlite", "file://" + db, ""},
      {"sqlite", ":memory:", ""},
      {"sqlite", "file::memory:?cache=shared", ""},
      {"sqlite", "file:memdb1?mode=memory&cache=shared", ""},
      {"sqlite3", db, "unsupported driver: sqlite3"},
      {" postgres", "host=localhost", "unsupported driver:  postgres"},
      {"db2", "x", "unsupported driver: db2"},
      {"sqlite", dir.Join("missing.db"), "sqlite database file not found: " + dir.Join("missing.db")},
      {"sqlite", "file:" + dir.Join("missing.db") + "?mode=rwc", "sqlite database file not found: " + dir.Join("missing.db")},
      {"sqlite", db + "?cache=shared", "sqlite database file not found: " + db + "?cache=shared"},
  };
  for (const auto& c : cases) {
    auto r = runner.Query(ctx, c.driver, c.dsn, "SELECT 1 AS one", {}, 1);
    if (c.want_error.empty()) {
      EXPECT_FALSE(r.error) << c.dsn << ": " << r.error->message();
      EXPECT_EQ(r.rows_count, 1) << c.dsn;
    } else {
      ASSERT_TRUE(r.error) << c.dsn;
      EXPECT_EQ(r.error->message(), c.want_error) << c.dsn;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Join("missing.db")));
}

// An address that names no database fails before any client is opened,
// whatever the driver: SQLite would otherwise run on a throw-away database
// and the client libraries against their defaults, and report success.
TEST(LocalRunnerOpen, AnEmptyAddressFailsForEveryDriver) {
  LocalRunner runner;
  auto ctx = Context::Background();
  for (const char* driver : {"sqlite", "postgres", "cockroachdb", "mysql", "MariaDB", "mssql", "oracle", "snowflake",
                             "db2"}) {
    for (const char* dsn : {"", " \t\n"}) {
      SCOPED_TRACE(std::string(driver) + " " + base::Quote(dsn));
      auto q = runner.Query(ctx, driver, dsn, "SELECT 1", {}, 1);
      ASSERT_TRUE(q.error);
      EXPECT_EQ(q.error->message(), "empty DSN");
      auto e = runner.Exec(ctx, driver, dsn, "CREATE TABLE t (x INTEGER)", {});
      ASSERT_FALSE(e.has_value());
      EXPECT_EQ(e.error().message(), "empty DSN");
      bool called = false;
      auto st = runner.RunInSession(ctx, driver, dsn, [&](SessionRunner&) {
        called = true;
        return base::Ok();
      });
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), "empty DSN");
      EXPECT_FALSE(called);
    }
  }
}

TEST(LocalRunnerOpen, RefusesTheServersOwnStore) {
  testutil::TempDir dir;
  std::string store = dir.Join("orvalis.db");
  CreateSqliteFile(store);
  std::string other = dir.Join("other.db");
  CreateSqliteFile(other);
  std::filesystem::create_symlink(store, dir.Join("alias.db"));
  std::filesystem::create_directory(dir.Join("sub"));
  SetStorePath(store);
  LocalRunner runner;
  auto ctx = Context::Background();
  for (std::string dsn : {store, dir.Join("alias.db"), dir.Join("sub/../orvalis.db"), "file:" + store + "?mode=ro",
                          "file:" + dir.path() + "/sub/../orvalis.db?cache=shared"}) {
    auto r = runner.Query(ctx, "sqlite", dsn, "SELECT 1", {}, 1);
    ASSERT_TRUE(r.error) << dsn;
    EXPECT_NE(r.error->message().find("server's own store"), std::string::npos) << dsn << ": " << r.error->message();
  }
  auto attach = runner.Exec(ctx, "sqlite", other, "ATTACH DATABASE '" + store + "' AS s", {});
  EXPECT_FALSE(attach.has_value());
  auto fine = runner.Query(ctx, "sqlite", other, "SELECT 1", {}, 1);
  EXPECT_FALSE(fine.error);
  SetStorePath("");
}

TEST(LocalRunnerOpen, OdbcDriverMissingNamesWhatToInstall) {
  LocalRunner runner;
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 5s);
  auto r = runner.Query(ctx, "oracle", "oracle://scott:tiger-pw@db.example:1521/XE", "SELECT 1 FROM dual", {}, 1);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(),
            "ODBC driver \"Oracle\" for oracle is not installed: install the maker's ODBC driver and register it with "
            "unixODBC (odbcinst.ini) as \"Oracle\", or name its library in the data source name with Driver=");
  auto s = runner.Query(ctx, "snowflake", "snowflake://jo:pw@acct/db", "SELECT 1", {}, 1);
  ASSERT_TRUE(s.error);
  EXPECT_NE(s.error->message().find("\"SnowflakeDSIIDriver\" for snowflake is not installed"), std::string::npos)
      << s.error->message();
}

TEST(LocalRunnerOpen, ErrorsNeverCarryThePassword) {
  LocalRunner runner;
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 5s);
  struct Case {
    std::string driver, dsn, password;
  } cases[] = {
      // libpq echoes what it cannot read of a connection string.
      {"postgres", "host=127.0.0.1 port=1 password=Secr3t-pw-1 Secr3t-pw-1", "Secr3t-pw-1"},
      {"postgres", "postgres://u:Secr3t%2Dpw@127.0.0.1:1/db?Secr3t-pw=1", "Secr3t-pw"},
      {"mysql", "u:Secr3t-pw-2@tcp(127.0.0.1:1)/d?Secr3t-pw-2=1", "Secr3t-pw-2"},
      {"sqlserver", "server=127.0.0.1,1;user id=u;password=Secr3t-pw-3;database=d", "Secr3t-pw-3"},
  };
  for (const auto& c : cases) {
    auto r = runner.Query(ctx, c.driver, c.dsn, "SELECT 1", {}, 1);
    ASSERT_TRUE(r.error) << c.dsn;
    EXPECT_EQ(r.error->message().find(c.password), std::string::npos) << r.error->message();
  }
}

}  // namespace
}  // namespace orvalis::sqlrunner
