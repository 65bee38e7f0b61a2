// Translation of every data source name form into the clients' own
// connection settings, and keeping passwords out of error texts.

#include <gtest/gtest.h>

#include "internal/sqlrunner/bind_text.h"
#include "internal/sqlrunner/clients.h"
#include "internal/sqlrunner/mysql_dsn.h"
#include "internal/sqlrunner/odbc_dsn.h"
#include "internal/sqlrunner/redact.h"
#include "pkg/sqlutil/sqlutil.h"

namespace orvalis::sqlrunner {
namespace {

TEST(MySQLDSN, ReadsTheNativeForm) {
  struct Case {
    std::string dsn;
    std::string user, password, host;
    unsigned int port;
    std::string socket, db;
  } cases[] = {
      {"app:pw@tcp(db.example:3307)/sales", "app", "pw", "db.example", 3307, "", "sales"},
      {"tcp(dbhost)/sales", "", "", "dbhost", 3306, "", "sales"},
      {"/sales", "", "", "127.0.0.1", 3306, "", "sales"},
      {"app@tcp([::1]:3306)/", "app", "", "::1", 3306, "", ""},
      {"app:p@ss:w/rd@tcp(h:1)/d", "app", "p@ss:w/rd", "h", 1, "", "d"},
      {"app:@tcp(h)/d", "app", "", "h", 3306, "", "d"},
      {"root:x@unix(/run/mysqld/mysqld.sock)/db", "root", "x", "localhost", 3306, "/run/mysqld/mysqld.sock", "db"},
      {"u:p@/my%20db", "u", "p", "127.0.0.1", 3306, "", "my db"},
  };
  for (const auto& c : cases) {
    auto cfg = ParseMySQLDSN(c.dsn);
    ASSERT_TRUE(cfg.has_value()) << c.dsn << ": " << cfg.error().message();
    EXPECT_EQ(cfg->user, c.user) << c.dsn;
    EXPECT_EQ(cfg->password, c.password) << c.dsn;
    EXPECT_EQ(cfg->host, c.host) << c.dsn;
    EXPECT_EQ(cfg->port, c.port) << c.dsn;
    EXPECT_EQ(cfg->unix_socket, c.socket) << c.dsn;
    EXPECT_EQ(cfg->database, c.db) << c.dsn;
  }
}

TEST(MySQLDSN, ReadsParametersAndRefusesBadForms) {
  auto cfg = ParseMySQLDSN(
      "u:p@tcp(h)/d?timeout=5s&readTimeout=1m&charset=utf8mb4,utf8&tls=skip-verify&multiStatements=true&"
      "parseTime=true&sql_mode=%27ANSI%27&time_zone=%27%2B00:00%27");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(cfg->read_timeout, std::chrono::minutes(1));
  EXPECT_EQ(cfg->charset, "utf8mb4");
  EXPECT_EQ(cfg->tls, "skip-verify");
  EXPECT_TRUE(cfg->multi_statements);
  EXPECT_EQ(cfg->session_vars, (std::map<std::string, std::string>{{"sql_mode", "'ANSI'"}, {"time_zone", "'+00:00'"}}));

  for (std::string bad : {"u:p@tcp(h:port)/d", "u:p@tcp(h/d", "u:p@tcp(h)", "u:p@udp(h)/d", "u:p@tcp(h)/d?timeout=x",
                          "u:p@tcp(h)/d?x;drop=1"}) {
    EXPECT_FALSE(ParseMySQLDSN(bad).has_value()) << bad;
  }
}

TEST(OdbcDSN, SqlServerForms) {
  struct Case {
    std::string dsn, want;
  } cases[] = {
      {"sqlserver://sa:p%3Bw@db.example:1434?database=sales&encrypt=true",
       "Driver=FreeTDS;Server=db.example;Port=1434;Database=sales;UID=sa;PWD={p;w};TDS_Version=7.4;"
       "ClientCharset=UTF-8;Encryption=require;"},
      {"sqlserver://sa:pw@db.example/SQLEXPRESS?database=sales&encrypt=disable",
       "Driver=FreeTDS;Server=db.example\\SQLEXPRESS;Database=sales;UID=sa;PWD=pw;TDS_Version=7.4;"
       "ClientCharset=UTF-8;Encryption=off;"},
      {"sqlserver://db.example?user+id=app&password=s3c%7Dr&database=d&app+name=orvalis",
       "Driver=FreeTDS;Server=db.example;Port=1433;Database=d;UID=app;PWD={s3c}}r};APP=orvalis;TDS_Version=7.4;"
       "ClientCharset=UTF-8;Encryption=request;"},
      {"server=db.example,1500;user id=app;password=pw;database=sales",
       "Driver=FreeTDS;Server=db.example;Port=1500;Database=sales;UID=app;PWD=pw;TDS_Version=7.4;"
       "ClientCharset=UTF-8;Encryption=request;"},
      {"Data Source=db.example;Initial Catalog=sales;User ID=app;Password={a;b}",
       "Driver=FreeTDS;Server=db.example;Port=1433;Database=sales;UID=app;PWD={a;b};TDS_Version=7.4;"
       "ClientCharset=UTF-8;Encryption=request;"},
      {"Driver={FreeTDS};Server=h;Port=1433;UID=u;PWD=p", "Driver={FreeTDS};Server=h;Port=1433;UID=u;PWD=p"},
      {"DSN=warehouse;UID=u", "DSN=warehouse;UID=u"},
  };
  for (const auto& c : cases) {
    auto got = SqlServerConnectionString(c.dsn);
    ASSERT_TRUE(got.has_value()) << c.dsn << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.dsn;
  }
  EXPECT_FALSE(SqlServerConnectionString("just some text").has_value());
  EXPECT_FALSE(SqlServerConnectionString("user id=app;password=pw").has_value());
}

TEST(OdbcDSN, OracleAndSnowflakeForms) {
  struct Case {
    std::string driver, dsn, want;
  } cases[] = {
      {"oracle", "oracle://scott:ti%40ger@db.example:1521/ORCLPDB1", "Driver=Oracle;DBQ=//db.example:1521/ORCLPDB1;UID=scott;PWD=ti@ger;"},
      {"oracle", "oracle://scott:tiger@db.example/XE", "Driver=Oracle;DBQ=//db.example/XE;UID=scott;PWD=tiger;"},
      {"oracle", "Driver={Oracle 21 ODBC driver};DBQ=//h:1521/XE;UID=u;PWD=p", "Driver={Oracle 21 ODBC driver};DBQ=//h:1521/XE;UID=u;PWD=p"},
      // Snowflake after NormalizeDSN of snowflake://...
      {"snowflake", "snowflake://jo:pw@acct/db/public?warehouse=wh&role=analyst",
       "Driver=SnowflakeDSIIDriver;Server=acct.snowflakecomputing.com;Account=acct;UID=jo;PWD=pw;Database=db;"
       "Schema=public;role=analyst;warehouse=wh;"},
      {"snowflake", "jo:p@ss@acct.eu-west-1/db",
       "Driver=SnowflakeDSIIDriver;Server=acct.eu-west-1.snowflakecomputing.com;Account=acct;UID=jo;PWD=p@ss;"
       "Database=db;"},
      {"snowflake", "acct.snowflakecomputing.com:443",
       "Driver=SnowflakeDSIIDriver;Server=acct.snowflakecomputing.com;Account=acct;Port=443;"},
      {"snowflake", "Driver=SnowflakeDSIIDriver;Server=a.snowflakecomputing.com", "Driver=SnowflakeDSIIDriver;Server=a.snowflakecomputing.com"},
  };
  for (const auto& c : cases) {
    std::string dsn = sqlutil::NormalizeDSN(c.driver, c.dsn);
    auto got = c.driver == "oracle" ? OracleConnectionString(dsn) : SnowflakeConnectionString(dsn);
    ASSERT_TRUE(got.has_value()) << c.dsn << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.dsn;
  }
  EXPECT_FALSE(OracleConnectionString("scott/tiger@db").has_value());
  EXPECT_FALSE(SnowflakeConnectionString("jo:pw@/db").has_value());
  EXPECT_FALSE(SnowflakeConnectionString("jo:pw@acct/db?bad;key=1").has_value());
}

TEST(SqliteCheckedPath, StripsTheFileSchemeAndOptions) {
  struct Case {
    std::string dsn, want;
  } cases[] = {
      {"file:/data/app.db?cache=shared", "/data/app.db"},
      {"file://data/app.db", "data/app.db"},
      {"file:///data/app.db", "/data/app.db"},
      {"file:app.db", "app.db"},
      {"/data/app.db?cache=shared", "/data/app.db?cache=shared"},
      {"//srv/app.db", "srv/app.db"},
      {"relative.db", "relative.db"},
  };
  for (const auto& c : cases) EXPECT_EQ(SqliteCheckedPath(c.dsn), c.want) << c.dsn;
}

TEST(Redact, FindsPasswordsInEveryForm) {
  struct Case {
    std::string dsn;
    std::vector<std::string> secrets;
  } cases[] = {
      {"postgres://u:s%40cret@h/db", {"s%40cret", "s@cret"}},
      {"host=h user=u password=s3cret dbname=d", {"s3cret"}},
      {"host=h password='two words'", {"two words"}},
      {"app:p@ss@tcp(h)/d", {"p@ss"}},
      {"Driver=X;UID=u;PWD={a}};b};Server=h", {"a}};b", "a};b"}},
      {"server=h;user id=u;Password=pw1", {"pw1"}},
      {"jo:sf-pw@acct/db", {"sf-pw"}},
      {"file:/data/app.db", {}},
  };
  for (const auto& c : cases) {
    auto got = SecretsInDSN(c.dsn);
    for (const auto& s : c.secrets) {
      EXPECT_NE(std::find(got.begin(), got.end(), s), got.end()) << c.dsn << " misses " << s;
    }
    if (c.secrets.empty()) {
      EXPECT_TRUE(got.empty()) << c.dsn;
    }
  }
  EXPECT_EQ(RedactText("bad option \"s3cret\" and s3cret", {"s3cret"}), "bad option \"***\" and ***");
}

TEST(ParseDatabaseTime, ReadsDateAndTimeTexts) {
  using namespace std::chrono;
  auto at = [](int h, int m, int s, int ms) {
    return base::Time{sys_days{year{2024} / 5 / 1} + hours{h} + minutes{m} + seconds{s} + milliseconds{ms}};
  };
  struct Case {
    std::string text;
    base::Time want;
    int offset;
  } cases[] = {
      {"2024-05-01 13:45:00.5+00", at(13, 45, 0, 500), 0},
      {"2024-05-01 15:45:00+02:00", at(13, 45, 0, 0), 7200},
      {"2024-05-01 13:45:00", at(13, 45, 0, 0), 0},
      {"2024-05-01", at(0, 0, 0, 0), 0},
      {"2024-05-01T08:15:00-05:30", at(13, 45, 0, 0), -19800},
  };
  for (const auto& c : cases) {
    auto t = ParseDatabaseTime(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->time, c.want) << c.text;
    EXPECT_EQ(t->utc_offset_seconds, c.offset) << c.text;
  }
  for (std::string bad : {"0000-00-00 00:00:00", "infinity", "2024-13-01", "13:45:00", "2024-05-01 13:45"}) {
    EXPECT_FALSE(ParseDatabaseTime(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace orvalis::sqlrunner
