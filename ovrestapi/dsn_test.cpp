// The address functions of the connections API, by engine and form.

#include "ovrestapi/dsn.h"

#include <gtest/gtest.h>

#include "internal/sqlrunner/redact.h"

namespace orvalis::ovrestapi {
namespace {

TEST(MaskDSN, NoSecretRemains) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      // URL forms.
      {"postgres://app:s3cr%40t@db:5432/ops?sslmode=disable", "postgres://app:***@db:5432/ops?sslmode=disable"},
      {"mysql://root:pw1@[::1]:3306/app", "mysql://root:***@[::1]:3306/app"},
      {"oracle://scott:tiger9@ora:1521/svc", "oracle://scott:***@ora:1521/svc"},
      {"postgres://app@db/ops", "postgres://app@db/ops"},
      {"postgres://app:@db/ops", "postgres://app:@db/ops"},
      {"sqlserver://sa@db1:1433?database=ops&TrustServerCertificate=true",
       "sqlserver://sa@db1:1433?database=ops&TrustServerCertificate=true"},
      // Secret query keys in any case, even empty; the query is re-encoded
      // with sorted keys.
      {"sqlserver://sa@db1?database=ops&Password=qq7%20x", "sqlserver://sa@db1?Password=***&database=ops"},
      {"sqlserver://sa@db1?PASSWORD=&z=1", "sqlserver://sa@db1?PASSWORD=***&z=1"},
      {"snowflake://u@acct/db?token=tk55&passcode=123999&role=r",
       "snowflake://u@acct/db?passcode=***&role=r&token=***"},
      {"postgres://u@h/db?private_key_passphrase=pp88", "postgres://u@h/db?private_key_passphrase=***"},
      // Key=value lists, blanks or ";" between entries, quoted values whole.
      {"host=db user=app password=k3y dbname=ops", "host=db user=app password=*** dbname=ops"},
      {"host=db password='a b c' dbname=ops", "host=db password=*** dbname=ops"},
      {"host=db password = 'it\\'s x' dbname=ops", "host=db password = *** dbname=ops"},
      {"Server=db;User ID=sa;Password={a;b}}c};Database=ops", "Server=db;User ID=sa;Password=***;Database=ops"},
      {"Driver={FreeTDS};Server=db;PWD=\"q;w\";Database=ops", "Driver={FreeTDS};Server=db;PWD=***;Database=ops"},
      {"DSN=x;Uid=u;Pwd=zz9", "DSN=x;Uid=u;Pwd=***"},
      {"Secret=abc123;Token=tok456", "Secret=***;Token=***"},
      // User information in front of the host in native forms.
      {"app:myp4ss@tcp(127.0.0.1:3306)/ops?parseTime=true", "app:***@tcp(127.0.0.1:3306)/ops?parseTime=true"},
      {"user:p@ss@tcp(h:3306)/db", "user:***@tcp(h:3306)/db"},
      {"u1:sfpw@myacct/db/schema?warehouse=w", "u1:***@myacct/db/schema?warehouse=w"},
      {"scott/tiger7@ora:1521/svc", "scott/***@ora:1521/svc"},
      {"scott/tiger7@//ora:1521/svc", "scott/***@//ora:1521/svc"},
      // Nothing secret: unchanged.
      {"file:/data/app.db", "file:/data/app.db"},
      {"/var/lib/x.db", "/var/lib/x.db"},
      {"host=db user=a@b dbname=ops", "host=db user=a@b dbname=ops"},
  };
  for (const auto& c : cases) {
    std::string got = maskDSN(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    for (const auto& secret : sqlrunner::SecretsInDSN(c.in)) {
      if (secret == "***") continue;
      EXPECT_EQ(got.find(secret), std::string::npos) << c.in << " leaks " << secret;
    }
  }
}

TEST(ParseDSNBasic, DisplayFieldsByEngine) {
  struct Case {
    std::string driver;
    std::string dsn;
    std::string want;
  };
  const Case cases[] = {
      {"sqlite", "file:/data/app.db", R"({"filePath":"/data/app.db","host":"/data/app.db"})"},
      {"sqlite", "", R"({"filePath":"","host":""})"},
      {"SQLite", "file:file:x.db", R"({"filePath":"file:x.db","host":"file:x.db"})"},
      {"mssql", "sqlserver://sa@db1:1433?database=ops&TrustServerCertificate=true",
       R"({"database":"ops","host":"db1","port":"1433","username":"sa"})"},
      {"postgres", "postgres://app:pw@[2001:db8::1]:5433/ops",
       R"({"database":"ops","hasPassword":true,"host":"2001:db8::1","port":"5433","username":"app"})"},
      {"pgx", "postgres://:@h/", R"({"host":"h","username":""})"},
      {"mariadb", "mysql://h?Database=alt&password=x", R"({"database":"alt","hasPassword":true,"host":"h"})"},
      {"sqlserver", "sqlserver://h?database=a&Database=b&Password=", R"({"database":"a","host":"h"})"},
      {"oracle", "oracle://u@ora/svc", R"({"database":"svc","host":"ora","username":"u"})"},
      {"snowflake", "snowflake://u:p@acct/db", R"({"database":"db","hasPassword":true,"host":"acct","username":"u"})"},
      // Not in URL form, or no engine: nothing.
      {"postgres", "host=db password=x", "{}"},
      {"mysql", "u:p@tcp(h:3306)/db", "{}"},
      {"postgres", "postgres:h/db", "{}"},
      {"db2", "db2://u:p@h/db", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::DumpJson(parseDSNBasic(c.driver, c.dsn)), c.want) << c.driver << " " << c.dsn;
  }
}

TEST(MergeDSN, CarriesTheStoredPasswordOnlyToTheStoredTarget) {
  struct Case {
    std::string driver;
    std::string new_dsn;
    std::string stored;
    std::string want;
    bool refused = false;
  };
  const std::string pg = "postgres://app:old%40pw@db:5432/ops";
  const Case cases[] = {
      // The form left the password out, or sent the masked copy back.
      {"postgres", "postgres://app@db:5432/ops2", pg, "postgres://app:old%40pw@db:5432/ops2"},
      {"postgres", "postgres://other:***@DB:5432/ops", pg, "postgres://other:old%40pw@DB:5432/ops"},
      {"postgres", "postgres://app:@db:5432/ops", pg, "postgres://app:old%40pw@db:5432/ops"},
      {"cockroach", "postgres://app@db:5432/ops?sslmode=require", pg,
       "postgres://app:old%40pw@db:5432/ops?sslmode=require"},
      // A password of its own replaces the stored one.
      {"postgres", "postgres://app:new@db:5432/ops", pg, "postgres://app:new@db:5432/ops"},
      // Another scheme, host or port is another target: no password.
      {"postgres", "postgres://app@evil:5432/ops", pg, "postgres://app@evil:5432/ops", true},
      {"postgres", "postgres://app:***@db:6543/ops", pg, "postgres://app@db:6543/ops", true},
      {"postgres", "postgresql://app@db:5432/ops", pg, "postgresql://app@db:5432/ops", true},
      {"mysql", "mysql://root@[::1]:3306/a", "mysql://root:pw@[::1]:3306/b", "mysql://root:pw@[::1]:3306/a"},
      {"mysql", "mysql://root@[::2]:3306/a", "mysql://root:pw@[::1]:3306/b", "mysql://root@[::2]:3306/a", true},
      // Nothing stored to carry: the masked marker never stays.
      {"postgres", "postgres://app:***@db/ops", "postgres://app@db/ops", "postgres://app@db/ops"},
      {"postgres", "postgres://app:***@db/ops", "", "postgres://app@db/ops"},
      {"oracle", "oracle://u@h/svc", "oracle://u@h/svc", "oracle://u@h/svc"},
      // No user information in the new address: nothing to fill in.
      {"postgres", "postgres://db:5432/ops", pg, "postgres://db:5432/ops"},
      // SQL Server also keeps its Password parameter, the query re-encoded.
      {"mssql", "sqlserver://sa@db1:1433?database=ops&TrustServerCertificate=true",
       "sqlserver://sa@db1:1433?Password=p%20w&database=old",
       "sqlserver://sa@db1:1433?Password=p%20w&TrustServerCertificate=true&database=ops"},
      {"sqlserver", "sqlserver://db1?Password=***&database=ops", "sqlserver://db1?Password=stored",
       "sqlserver://db1?Password=stored&database=ops"},
      {"sqlserver", "sqlserver://db1?Password=mine", "sqlserver://db1?Password=stored", "sqlserver://db1?Password=mine"},
      {"sqlserver", "sqlserver://db2?Password=***&database=ops", "sqlserver://db1?Password=stored",
       "sqlserver://db2?database=ops", true},
      {"sqlserver", "sqlserver://sa@db1", "sqlserver://sa:pw@db1", "sqlserver://sa:pw@db1"},
      // Another engine's secret query keys are kept the same way.
      {"snowflake", "snowflake://u@acct/db?token=***", "snowflake://u@acct/db?token=t0k",
       "snowflake://u@acct/db?token=t0k"},
      // Only URL forms of the five server engines are merged.
      {"sqlite", "file:/x.db", "file:/y.db", "file:/x.db"},
      {"db2", "db2://u@h/db", "db2://u:p@h/db", "db2://u@h/db"},
      {"mysql", "u@tcp(h:3306)/db", "u:p@tcp(h:3306)/db", "u@tcp(h:3306)/db"},
      {"postgres", "postgres://u@h/db", "host=h password=p", "postgres://u@h/db"},
      {"postgres", "host=h user=u", pg, "host=h user=u"},
  };
  for (const auto& c : cases) {
    auto got = mergeDSNFor(c.driver, c.new_dsn, c.stored, true);
    EXPECT_EQ(got.dsn, c.want) << c.new_dsn << " over " << c.stored;
    EXPECT_EQ(got.refused_stored, c.refused) << c.new_dsn << " over " << c.stored;
    EXPECT_EQ(mergeDSN(c.driver, c.new_dsn, c.stored), c.want) << c.new_dsn;
  }
  // Through another agent the stored password stays behind.
  auto other_agent = mergeDSNFor("postgres", "postgres://app@db:5432/ops", pg, false);
  EXPECT_EQ(other_agent.dsn, "postgres://app@db:5432/ops");
  EXPECT_TRUE(other_agent.refused_stored);
}

}  // namespace
}  // namespace orvalis::ovrestapi
