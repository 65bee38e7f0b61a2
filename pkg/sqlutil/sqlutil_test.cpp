#include "pkg/sqlutil/sqlutil.h"

#include <gtest/gtest.h>

#include "pkg/sqlutil/url.h"

namespace orvalis::sqlutil {
namespace {

TEST(NormalizeDriver, MapsEveryAliasAndLowerCasesTheRest) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"pgx", "postgres"},           {"PGX", "postgres"},         {"postgresql", "postgres"},
      {"PostgreSQL", "postgres"},    {"cockroachdb", "postgres"}, {"CockroachDB", "postgres"},
      {"cockroach", "postgres"},     {"postgres", "postgres"},    {"mssql", "sqlserver"},
      {"MSSQL", "sqlserver"},        {"sqlserver", "sqlserver"},  {"tidb", "mysql"},
      {"TiDB", "mysql"},             {"mariadb", "mysql"},        {"MariaDB", "mysql"},
      {"mysql", "mysql"},            {"oracle", "oracle"},        {"Oracle", "oracle"},
      {"sqlite", "sqlite"},          {"SQLite3", "sqlite3"},      {"snowflake", "snowflake"},
      {"Snowflake", "snowflake"},    {"", ""},                    {" postgres", " postgres"},
      {"postgres ", "postgres "},    {"DB2", "db2"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeDriver(c.in), c.want) << "driver " << c.in;
}

TEST(NormalizeDSN, RewritesMySQLAndSnowflakeURLsOnly) {
  struct Case {
    std::string driver, dsn, want;
  } cases[] = {
      // MySQL family URLs to the client's own form.
      {"mysql", "mysql://dbhost:3307/sales?parseTime=true", "tcp(dbhost:3307)/sales?parseTime=true"},
      {"mariadb", "mariadb://dbhost/sales", "tcp(dbhost)/sales"},
      {"tidb", "mysql://dbhost/sales", "tcp(dbhost)/sales"},
      {"mysql", "mysql:///sales", "tcp(localhost:3306)/sales"},
      {"mysql", "mysql://app:p%40ss@dbhost/sales", "app:p@ss@tcp(dbhost)/sales"},
      {"mysql", "mysql://app@dbhost/sales", "app@tcp(dbhost)/sales"},
      {"mysql", "mysql://app:@dbhost/sales", "app:@tcp(dbhost)/sales"},
      {"mysql", "mysql://a%20b:x%2Fy@dbhost/my%20db", "a b:x/y@tcp(dbhost)/my db"},
      {"mysql", "mysql://dbhost/sales?a=1&b=%20#frag", "tcp(dbhost)/sales?a=1&b=%20"},
      {"mysql", "mysql://dbhost", "tcp(dbhost)/"},
      {"mysql", "mysql://[::1]:3306/db", "tcp([::1]:3306)/db"},
      // Not parseable: unchanged.
      {"mysql", "mysql://dbhost:port/sales", "mysql://dbhost:port/sales"},
      {"mysql", "mysql://app:p%4@dbhost/sales", "mysql://app:p%4@dbhost/sales"},
      {"mysql", "mysql://dbhost/sa%zzles", "mysql://dbhost/sa%zzles"},
      // Already native, wrong case of scheme, other drivers: unchanged.
      {"mysql", "app:pw@tcp(dbhost:3306)/sales", "app:pw@tcp(dbhost:3306)/sales"},
      {"mysql", "MYSQL://dbhost/sales", "MYSQL://dbhost/sales"},
      {"mysql", "snowflake://acct/db", "snowflake://acct/db"},
      {"postgres", "mysql://dbhost/sales", "mysql://dbhost/sales"},
      {"postgres", "postgres://u:p@h:5432/db?sslmode=disable", "postgres://u:p@h:5432/db?sslmode=disable"},
      {"sqlite", "file:/data/app.db?cache=shared", "file:/data/app.db?cache=shared"},
      // Snowflake.
      {"snowflake", "snowflake://acct/db/public?warehouse=wh", "acct/db/public?warehouse=wh"},
      {"Snowflake", "snowflake://jo:s%3Acret@acct.eu-west-1/db/public", "jo:s:cret@acct.eu-west-1/db/public"},
      {"snowflake", "snowflake://acct:443/db", "acct:443/db"},
      {"snowflake", "jo:pw@acct/db/public?role=r", "jo:pw@acct/db/public?role=r"},
      {"snowflake", "mysql://dbhost/sales", "mysql://dbhost/sales"},
      {"snowflake", "snowflake://acct:x/db", "snowflake://acct:x/db"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeDSN(c.driver, c.dsn), c.want) << c.driver << " " << c.dsn;
}

TEST(Placeholder, PerDriver) {
  struct Case {
    std::string driver;
    int index;
    std::string want;
  } cases[] = {
      {"cockroach", 3, "$3"}, {"postgres", 1, "$1"}, {"pgx", 12, "$12"}, {"mssql", 2, "@p2"},
      {"sqlserver", 1, "@p1"}, {"oracle", 10, ":10"}, {"ORACLE", 1, ":1"}, {"mariadb", 1, "?"},
      {"mysql", 5, "?"}, {"sqlite", 2, "?"}, {"snowflake", 2, "?"}, {"whatever", 1, "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(Placeholder(c.driver, c.index), c.want) << c.driver;
}

TEST(BindParams, ReplacesEveryReferenceByTheNextPlaceholder) {
  Vars vars{{"a", Value("x")}, {"b", Value(std::int64_t{2})}, {"id", Value(7)},
            {"n", Value()},   {"with space", Value("s")}};
  struct Case {
    std::string driver, sql, want_sql;
    std::vector<Value> want_args;
  } cases[] = {
      {"postgres", "select ${a}, {{ b }}, ${a}", "select $1, $2, $3", {Value("x"), Value(2), Value("x")}},
      {"mysql", "select ${a}, {{ b }}, ${a}", "select ?, ?, ?", {Value("x"), Value(2), Value("x")}},
      {"mssql", "select ${a}, {{b}}", "select @p1, @p2", {Value("x"), Value(2)}},
      {"oracle", "select ${a} from dual", "select :1 from dual", {Value("x")}},
      {"sqlite", "select 1", "select 1", {}},
      {"postgres", "where id = ${ id }", "where id = $1", {Value(7)}},
      {"postgres", "where id = ${id}", "where id = $1", {Value(7)}},
      {"postgres", "where v is ${n}", "where v is $1", {Value()}},
      {"postgres", "select {{ with space }}", "select $1", {Value("s")}},
      // References inside literals and comments are bound too.
      {"postgres", "select '${a}' -- {{b}}", "select '$1' -- $2", {Value("x"), Value(2)}},
      {"mysql", "select \"{{a}}\"", "select \"?\"", {Value("x")}},
      // Closers without openers and lone openers are ordinary text.
      {"postgres", "select '}' || '}}' || '$' || '{' || ${a}", "select '}' || '}}' || '$' || '{' || $1",
       {Value("x")}},
      // The earlier opener wins; the value is not rescanned.
      {"postgres", "{{a}} ${b}", "$1 $2", {Value("x"), Value(2)}},
      {"postgres", "${a}}}", "$1}}", {Value("x")}},
  };
  for (const auto& c : cases) {
    auto got = BindParams(c.driver, c.sql, vars);
    ASSERT_TRUE(got.has_value()) << c.sql << ": " << got.error().message();
    EXPECT_EQ(got->sql, c.want_sql) << c.sql;
    EXPECT_EQ(got->args, c.want_args) << c.sql;
  }
}

TEST(BindParams, FailsAtTheFirstBadReference) {
  Vars vars{{"id", Value(1)}, {"a", Value("x")}};
  struct Case {
    std::string sql, want;
  } cases[] = {
      {"where x = '${'", "unclosed var placeholder"},
      {"{{a}", "unclosed var placeholder"},
      {"select ${a}, {{a", "unclosed var placeholder"},
      {"${ }", "missing variable: "},
      {"${ID}", "missing variable: ID"},
      {"select {{ other }} , ${'", "missing variable: other"},
  };
  for (const auto& c : cases) {
    auto got = BindParams("postgres", c.sql, vars);
    ASSERT_FALSE(got.has_value()) << c.sql;
    EXPECT_EQ(got.error().message(), c.want) << c.sql;
  }
}

TEST(ParseURL, SplitsUserHostPortPathAndQuery) {
  auto u = ParseURL("sqlserver://sa:p%3Bw@db.example:1433/inst?database=sales&encrypt=true#x");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "sqlserver");
  EXPECT_TRUE(u->has_user);
  EXPECT_EQ(u->user, "sa");
  EXPECT_TRUE(u->has_password);
  EXPECT_EQ(u->password, "p;w");
  EXPECT_EQ(u->host, "db.example:1433");
  EXPECT_EQ(u->hostname, "db.example");
  EXPECT_EQ(u->port, "1433");
  EXPECT_EQ(u->path, "/inst");
  EXPECT_EQ(u->raw_query, "database=sales&encrypt=true");
  EXPECT_FALSE(ParseURL("no scheme here").has_value());
  EXPECT_FALSE(ParseURL("mysql://h/\x01").has_value());
  EXPECT_FALSE(ParseURL("mysql://[::1/db").has_value());
}

TEST(URLString, WritesBackWhatWasRead) {
  struct Case {
    std::string in;
    std::string want;  // empty: the input itself
  };
  const Case cases[] = {
      {"postgres://u:p@h:5432/db?sslmode=disable", ""},
      {"sqlserver://sa@db1:1433?database=ops&TrustServerCertificate=true", ""},
      {"mysql://[::1]:3306/app", ""},
      {"oracle://scott@h/svc#frag", ""},
      {"snowflake://h/db", ""},
      // Escaped user information is decoded and escaped again the same way.
      {"postgres://us%3Aer:p%40ss%2Fw%3Fx@h/db", ""},
      // Sub-delimiters need no escape in user information; a blank does.
      {"postgres://u:a*b!c@h/db", ""},
      {"postgres://u:a%20b@h/d%20b", ""},
      {"file:/data/app.db", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << c.in;
    EXPECT_EQ(URLString(*u), c.want.empty() ? c.in : c.want) << c.in;
  }
  EXPECT_TRUE(ParseURL("postgres://h/db")->has_authority);
  EXPECT_FALSE(ParseURL("file:/data/app.db")->has_authority);
  EXPECT_FALSE(ParseURL("mailto:x@y")->has_authority);
}

TEST(URLString, PasswordWithEveryDelimiterSurvivesTheRoundTrip) {
  URL u;
  u.scheme = "postgres";
  u.has_authority = u.has_user = u.has_password = true;
  u.user = "a@b:c";
  u.password = "p:@/?#%& x";
  u.host = "h";
  u.path = "/db";
  auto back = ParseURL(URLString(u));
  ASSERT_TRUE(back.has_value()) << URLString(u);
  EXPECT_EQ(back->user, u.user);
  EXPECT_EQ(back->password, u.password);
  EXPECT_EQ(back->hostname, "h");
}

TEST(Query, ParseAndEncode) {
  auto v = ParseQuery("b=2&a=x+y&a=%2A&=skip&bad=%zz&Password=");
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(v["a"], (std::vector<std::string>{"x y", "*"}));
  EXPECT_EQ(v["Password"], (std::vector<std::string>{""}));
  // Byte order puts upper case first; "*" stays literal, a blank is %20.
  v["a"].push_back("p&q=r");
  EXPECT_EQ(EncodeQuery(v), "Password=&a=x%20y&a=*&a=p%26q%3Dr&b=2");
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(Value, JsonFormOfEveryKind) {
  base::Time t{std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours{13} +
               std::chrono::minutes{45} + std::chrono::milliseconds{500}};
  EXPECT_EQ(Value().ToJson(), base::Json(nullptr));
  EXPECT_EQ(Value(true).ToJson(), base::Json(true));
  EXPECT_EQ(Value(42).ToJson(), base::Json(42));
  EXPECT_EQ(Value(1.5).ToJson(), base::Json(1.5));
  EXPECT_EQ(Value("hi").ToJson(), base::Json("hi"));
  EXPECT_EQ(Value(Bytes{"hi!"}).ToJson(), base::Json("aGkh"));
  EXPECT_EQ(Value(Bytes{"h"}).ToJson(), base::Json("aA=="));
  EXPECT_EQ(Value(Bytes{"hi"}).ToJson(), base::Json("aGk="));
  EXPECT_EQ(Value(Timestamp{t, 0}).ToJson(), base::Json("2024-05-01T13:45:00.5Z"));
  // Every JSON number arrives as a double.
  EXPECT_EQ(Value::FromJson(base::Json(123456789)), Value(123456789.0));
  EXPECT_EQ(Value::FromJson(base::Json::parse(R"([1,"a"])")).ToJson(), base::Json::parse(R"([1,"a"])"));
}

}  // namespace
}  // namespace orvalis::sqlutil
