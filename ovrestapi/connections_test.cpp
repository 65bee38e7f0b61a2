// The database connection resource through real sockets on a scratch store.

#include <gtest/gtest.h>

#include "internal/secret/secret.h"
#include "ovrestapi/connections.h"
#include "ovrestapi/connections_test_fixture.h"

namespace orvalis::ovrestapi {
namespace {


class DbConnectionsTest : public testing::DbConnectionsApiTest {
 protected:

  std::int64_t AddJob(std::int64_t connection, bool enabled) {
    db::models::Job j;
    j.Name = "job " + std::to_string(++jobs_);
    j.ActionID = 1;
    j.TargetKind = "database";
    j.ConnectionID = connection;
    j.ScheduleJSON = base::Json{{"kind", "manual"}};
    j.Enabled = enabled;
    j.CreatedAt = j.UpdatedAt = clock_.Now();
    EXPECT_TRUE(store_.q().Job.Create(j));
    return j.ID.value_or(0);
  }

  std::string StoredDSN(std::int64_t id) {
    std::string cipher = Column("db_connections", id, "dsn");
    if (cipher.empty()) return "";
    EXPECT_TRUE(cipher.starts_with("enc:")) << cipher;
    return secret::Decrypt(cipher).value_or("<undecryptable>");
  }

  int jobs_ = 0;
};

TEST_F(DbConnectionsTest, CreateStoresTheDriverWordAndTheEncryptedAddress) {
  struct Case {
    std::string driver;
    std::string stored;
  };
  const Case cases[] = {{"  PGX ", "postgres"},     {"sqlserver", "mssql"},   {"mssql", "mssql"},
                        {"MariaDB", "mysql"},       {"tidb", "mysql"},        {"cockroachdb", "postgres"},
                        {"SQLite", "sqlite"},       {"Oracle", "oracle"},     {"snowflake", "snowflake"}};
  int n = 0;
  for (const auto& c : cases) {
    std::string dsn = "postgres://u:pw" + std::to_string(n) + "@h/db";
    auto a = Do("POST", "/connections",
                base::DumpJson(base::Json{{"name", "c" + std::to_string(n++)}, {"driver", c.driver}, {"dsn", dsn}}));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json["driver"], c.stored) << c.driver;
    auto id = a.json["id"].get<std::int64_t>();
    EXPECT_EQ(StoredDSN(id), dsn);
    EXPECT_EQ(a.body.find("pw" + std::to_string(n - 1)), std::string::npos) << a.body;
    EXPECT_FALSE(a.json.contains("agentName"));
    EXPECT_FALSE(a.json.contains("host"));  // display fields only on reads
  }
  // Defaults: interval 3600, no auto check, enabled whatever the body says.
  auto a = Do("POST", "/connections", R"({"name":"d","driver":"sqlite","enabled":false})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["autoCheckSeconds"], 3600);
  EXPECT_EQ(a.json["autoCheckEnabled"], false);
  EXPECT_EQ(a.json["enabled"], true);
  EXPECT_EQ(a.json["maskedDsn"], "");
  EXPECT_EQ(a.json["createdAt"], "2026-03-10T12:30:15Z");
  EXPECT_EQ(Column("db_connections", a.json["id"].get<std::int64_t>(), "dsn"), "");
  EXPECT_EQ(Activity().back(), "5 Created connection | d (sqlite) | conn-test/1");
  // The map's keys come in byte order.
  std::vector<std::string> keys;
  for (auto& [k, v] : a.json.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST_F(DbConnectionsTest, ValidationAndDecodeFailures) {
  auto id = Create("/connections", R"({"name":"x","driver":"sqlite"})");
  struct Case {
    std::string method, path, body;
    int status;
    std::string message;
  };
  const std::string one = "/connections/" + std::to_string(id);
  const Case cases[] = {
      {"POST", "/connections", R"({"driver":"sqlite"})", 400, "name is required"},
      {"POST", "/connections", R"({"name":"  ","driver":"sqlite"})", 400, "name is required"},
      {"POST", "/connections", R"({"name":"n"})", 400, "driver is required"},
      {"POST", "/connections", R"({"name":"n","driver":""})", 400, "driver is required"},
      {"POST", "/connections", R"({"name":"n","driver":"db2"})", 400, "unsupported driver: db2"},
      {"POST", "/connections", R"({"name":"n","driver":"DB2"})", 400, "unsupported driver: db2"},
      {"POST", "/connections", R"({"name":"n","driver":" "})", 400, "unsupported driver: "},
      {"POST", "/connections", R"({"name":5,"driver":"sqlite"})", 400, "Invalid JSON"},
      {"POST", "/connections", "not json", 400, "Invalid JSON"},
      {"POST", "/connections", R"({"name":"x","driver":"sqlite"})", 500, "Failed to create connection"},
      {"POST", "/connections", R"({"name":"n2","driver":"sqlite","autoCheckSeconds":-5})", 500,
       "Failed to create connection"},
      {"PUT", one, R"({"name":" "})", 400, "name cannot be empty"},
      {"PUT", one, R"({"driver":""})", 400, "driver cannot be empty"},
      {"PUT", one, R"({"driver":"  "})", 400, "unsupported driver: "},
      {"PUT", one, R"({"enabled":"yes"})", 400, "Invalid JSON"},
      // Decoding and validation come before the row is looked up.
      {"PUT", "/connections/999", R"({"name":""})", 400, "name cannot be empty"},
      {"PUT", "/connections/999", R"({})", 404, "Connection not found"},
      {"GET", "/connections/999", "", 404, "Connection not found"},
      {"GET", "/connections/abc", "", 404, "Connection not found"},
      {"POST", "/connections/999/duplicate", "", 404, "Connection not found"},
      {"DELETE", "/connections/999", "", 500, "Connection not found"},
      {"POST", "/connections/999/test", "", 404, "Connection not found"},
      {"POST", "/connections/test", "", 400, "Invalid JSON"},
  };
  for (const auto& c : cases) {
    auto a = Do(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body << " -> " << a.body;
    EXPECT_EQ(a.json.value("message", ""), c.message) << c.method << " " << c.path << " " << c.body;
  }
  auto taken = Do("POST", "/connections", R"({"name":"x","driver":"sqlite"})");
  ASSERT_TRUE(taken.json["details"].is_array());
  EXPECT_NE(taken.json["details"][0].get<std::string>().find("UNIQUE"), std::string::npos) << taken.body;
}

TEST_F(DbConnectionsTest, ReadsCarryAgentNamesAndDisplayFields) {
  AddAgent("agent-a", "Alpha");
  AddAgent("agent-e", "");
  Create("/connections", R"({"name":"b-pg","driver":"postgres","dsn":"postgres://app:s3cret@db:5432/ops","agentUuid":" agent-a "})");
  auto empty_name = Create("/connections", R"({"name":"a-file","driver":"sqlite","dsn":"file:/data/app.db","agentUuid":"agent-e"})");
  Create("/connections", R"({"name":"c-ms","driver":"mssql","dsn":"sqlserver://sa@db1:1433?database=ops&TrustServerCertificate=true","agentUuid":"gone"})");
  auto list = Do("GET", "/connections");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json.size(), 3u);
  EXPECT_EQ(list.json[0]["name"], "a-file");
  EXPECT_EQ(list.json[0]["filePath"], "/data/app.db");
  EXPECT_EQ(list.json[0]["host"], "/data/app.db");
  EXPECT_EQ(list.json[0]["maskedDsn"], "file:/data/app.db");
  EXPECT_FALSE(list.json[0].contains("agentName"));  // the agent's name is empty
  EXPECT_EQ(list.json[1]["agentName"], "Alpha");
  EXPECT_EQ(list.json[1]["agentUuid"], " agent-a ");  // as stored
  EXPECT_EQ(list.json[1]["maskedDsn"], "postgres://app:***@db:5432/ops");
  EXPECT_EQ(list.json[1]["hasPassword"], true);
  EXPECT_EQ(list.json[1]["username"], "app");
  EXPECT_EQ(list.json[1]["port"], "5432");
  EXPECT_EQ(list.json[2]["database"], "ops");
  EXPECT_EQ(list.json[2]["maskedDsn"], "sqlserver://sa@db1:1433?database=ops&TrustServerCertificate=true");
  EXPECT_FALSE(list.json[2].contains("hasPassword"));
  EXPECT_FALSE(list.json[2].contains("agentName"));
  EXPECT_EQ(list.body.find("s3cret"), std::string::npos);

  // The single read names an agent also when its name is empty.
  auto one = Do("GET", "/connections/" + std::to_string(empty_name));
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.json["agentName"], "");
  // Lenient path ids.
  EXPECT_EQ(Do("GET", "/connections/00" + std::to_string(empty_name)).json["name"], "a-file");
  EXPECT_EQ(Do("GET", "/connections/0x1").json["name"], "b-pg");

  // An address that no longer decrypts shows as no address.
  ASSERT_TRUE(store_.pool().Exec("UPDATE db_connections SET dsn = 'enc:AAAA' WHERE name = 'b-pg'"));
  auto broken = Do("GET", "/connections/1");
  EXPECT_EQ(broken.json["maskedDsn"], "");
  EXPECT_FALSE(broken.json.contains("host"));
}

TEST_F(DbConnectionsTest, UpdateWritesOnlyWhatItWasSent) {
  auto id = Create("/connections", R"({"name":"pg","driver":"postgres","dsn":"postgres://app:old%40pw@db:5432/ops","description":"d","alertEmails":"a@x"})");
  const std::string one = "/connections/" + std::to_string(id);
  ASSERT_TRUE(store_.pool().Exec("UPDATE db_connections SET last_status = 'error', last_error = 'boom' WHERE id = ?",
                                 {db::SqlValue(id)}));
  clock_.Advance(std::chrono::minutes(1));
  auto a = Do("PUT", one, R"({"enabled":false})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["enabled"], false);
  EXPECT_EQ(a.json["description"], "d");
  EXPECT_EQ(a.json["updatedAt"], "2026-03-10T12:31:15Z");
  EXPECT_EQ(Column("db_connections", id, "last_error"), "boom");  // a test outcome survives an edit
  EXPECT_EQ(StoredDSN(id), "postgres://app:old%40pw@db:5432/ops");
  EXPECT_EQ(Activity().back(), "5 Updated connection | pg | conn-test/1");

  // The editor leaves the password out, or sends the masked copy back: the
  // stored one stays.
  a = Do("PUT", one, R"({"dsn":"postgres://app@db:5432/ops2"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["maskedDsn"], "postgres://app:***@db:5432/ops2");
  EXPECT_EQ(StoredDSN(id), "postgres://app:old%40pw@db:5432/ops2");
  a = Do("PUT", one, base::DumpJson(base::Json{{"dsn", a.json["maskedDsn"]}, {"description", ""}}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(StoredDSN(id), "postgres://app:old%40pw@db:5432/ops2");
  EXPECT_EQ(a.json["description"], "");
  EXPECT_EQ(Do("GET", one).json["hasPassword"], true);

  // A new target must be given its own password; nothing changes meanwhile.
  for (const std::string body : {R"({"dsn":"postgres://app@evil:5432/ops2","name":"renamed"})",
                                 R"({"dsn":"postgres://app:***@db:1/ops2"})", R"({"agentUuid":"agent-x"})",
                                 R"({"dsn":"postgres://app@db:5432/ops2","agentUuid":"agent-x"})"}) {
    auto refused = Do("PUT", one, body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_EQ(refused.json["message"], "password must be given again for a new target") << body;
  }
  EXPECT_EQ(Column("db_connections", id, "name"), "pg");
  EXPECT_EQ(StoredDSN(id), "postgres://app:old%40pw@db:5432/ops2");
  // With a password of its own the new target is fine, and so is an agent
  // change of an address without a secret.
  a = Do("PUT", one, R"({"dsn":"postgres://app:fresh@other:5432/ops","agentUuid":"agent-x","driver":"PostgreSQL"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(StoredDSN(id), "postgres://app:fresh@other:5432/ops");
  EXPECT_EQ(Do("PUT", one, R"({"dsn":""})").status, 200);
  EXPECT_EQ(StoredDSN(id), "");
  EXPECT_EQ(Do("PUT", one, R"({"agentUuid":""})").status, 200);
}

TEST_F(DbConnectionsTest, DeleteIsRefusedWhileEnabledJobsUseTheConnection) {
  auto used = Create("/connections", R"({"name":"used","driver":"sqlite"})");
  auto idle = Create("/connections", R"({"name":"idle","driver":"sqlite"})");
  AddJob(used, true);
  AddJob(idle, false);
  auto refused = Do("DELETE", "/connections/" + std::to_string(used));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json["code"], "FailedPrecondition");
  EXPECT_EQ(refused.json["message"], "Cannot delete connection: it is referenced by enabled scheduled jobs");
  EXPECT_EQ(Do("GET", "/connections/" + std::to_string(used)).status, 200);
  auto deleted = Do("DELETE", "/connections/" + std::to_string(idle));
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(Do("GET", "/connections/" + std::to_string(idle)).status, 404);
  EXPECT_EQ(Activity().back(), "5 Deleted connection | idle | conn-test/1");
}

TEST_F(DbConnectionsTest, DuplicateAnswersTheRowWithoutItsCiphertext) {
  auto id = Create("/connections", R"({"name":"pg","driver":"postgres","dsn":"postgres://app:pw9@db/ops","agentUuid":"a1","autoCheckEnabled":true,"autoCheckSeconds":60})");
  ASSERT_TRUE(store_.pool().Exec("UPDATE db_connections SET last_status = 'ok' WHERE id = ?", {db::SqlValue(id)}));
  auto a = Do("POST", "/connections/" + std::to_string(id) + "/duplicate");
  ASSERT_EQ(a.status, 200) << a.body;
  std::vector<std::string> keys;
  for (auto it = a.json.begin(); it != a.json.end(); ++it) keys.push_back(it.key());
  // Parsed back into a sorted object, so compare the text's order instead.
  const std::vector<std::string> order = {"id", "name", "driver", "dsn", "description", "autoCheckEnabled",
                                          "autoCheckIntervalSeconds", "agentUuid", "createdAt", "updatedAt",
                                          "lastStatus", "lastError", "lastCheckedAt", "alertEmails", "alertPhones",
                                          "notifyOnFailure", "enabled"};
  std::size_t last = 0;
  for (const auto& k : order) {
    auto at = a.body.find("\"" + k + "\":");
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at, last) << k;
    last = at;
  }
  EXPECT_EQ(a.json["name"], "Copy Of pg");
  EXPECT_EQ(a.json["dsn"], "postgres://app:***@db/ops");
  EXPECT_EQ(a.body.find("enc:"), std::string::npos);
  EXPECT_EQ(a.json["autoCheckEnabled"], 1);
  EXPECT_EQ(a.json["autoCheckIntervalSeconds"], 60);
  EXPECT_TRUE(a.json["lastStatus"].is_null());
  auto copy = a.json["id"].get<std::int64_t>();
  EXPECT_EQ(StoredDSN(copy), "postgres://app:pw9@db/ops");
  EXPECT_EQ(Activity().back(), "5 Duplicated connection | pg -> Copy Of pg | conn-test/1");
  auto again = Do("POST", "/connections/" + std::to_string(id) + "/duplicate");
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.json["message"], "Failed to duplicate connection");
}

}  // namespace
}  // namespace orvalis::ovrestapi
