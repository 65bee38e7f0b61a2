// The web-task connection resource through real sockets on a scratch store.

#include "ovrestapi/webtaskconnectionsapi/webtaskconnectionsapi.h"

#include <gtest/gtest.h>

#include "internal/secret/secret.h"
#include "ovrestapi/connections_test_fixture.h"

namespace orvalis::webtaskconnectionsapi {
namespace {

class WebtaskConnectionsTest : public ovrestapi::testing::ConnectionsApiTest {
 protected:
  void Register(router::Router& r) override {
    Env env;
    env.q = &store_.q();
    env.clock = &clock_;
    webtaskconnectionsapi::Register(r, env);
  }
  base::Json StoredConfig(std::int64_t id) {
    std::string text = Column("webtask_connections", id, "auth_config");
    return text == "<null>" ? base::Json(nullptr) : base::ParseJson(text).value_or(base::Json("<bad>"));
  }
  std::string Plain(const base::Json& v) {
    EXPECT_TRUE(v.is_string() && v.get<std::string>().starts_with("enc:")) << v;
    return v.is_string() ? secret::Decrypt(v.get<std::string>()).value_or("<undecryptable>") : "<not text>";
  }
};

TEST(AnyToI64, LooseIntegers) {
  struct Case {
    std::string json;  // empty: absent
    std::int64_t want;
  };
  const Case cases[] = {
      {"", 300},     {"null", 300},          {"900", 900},     {"\"900\"", 900},  {"\"12abc\"", 12},
      {"\"abc\"", 300}, {"\"  -7x\"", -7},   {"\"+5\"", 5},    {"\"\"", 300},     {"90.7", 90},
      {"-90.7", -90}, {"1e300", 300},        {"-1e300", 300},  {"true", 1},       {"false", 0},
      {"{}", 300},   {"[1]", 300},           {"\"99999999999999999999\"", 300},
      {"\"-9223372036854775808\"", INT64_MIN}, {"18446744073709551615", 300},
  };
  for (const auto& c : cases) {
    if (c.json.empty()) {
      EXPECT_EQ(AnyToI64(nullptr, 300), c.want);
      continue;
    }
    auto v = base::ParseJson(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(AnyToI64(&*v, 300), c.want) << c.json;
  }
}

TEST_F(WebtaskConnectionsTest, CreateEncryptsSecretsAndAnswersThemRedacted) {
  auto a = Do("POST", "/connections/webtask",
              R"({"name":"api","authType":"basic","baseUrl":"https://svc.example/v1","authConfig":{"username":"bob","password":"hunter22","extra":7},"enabled":false,"id":99,"lastStatus":"ok"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["authConfig"], (base::Json{{"username", "bob"}, {"password", "<redacted>"}, {"extra", 7}}));
  EXPECT_NE(a.body.find("\\u003credacted\\u003e"), std::string::npos);  // as the frame escapes it
  EXPECT_EQ(a.body.find("hunter22"), std::string::npos);
  EXPECT_EQ(a.json["enabled"], true);
  EXPECT_EQ(a.json["autoCheckEnabled"], true);
  EXPECT_EQ(a.json["autoCheckSeconds"], 300);
  EXPECT_TRUE(a.json["lastStatus"].is_null());
  auto id = a.json["id"].get<std::int64_t>();
  EXPECT_EQ(Plain(StoredConfig(id)["password"]), "hunter22");
  EXPECT_EQ(Activity().back(), "5 Created webtask connection | api | conn-test/1");

  // Every secret key is encrypted whatever the type; empty and null stay.
  a = Do("POST", "/connections/webtask",
         R"({"name":"n","authType":"none","authConfig":{"token":"t0k","header_value":"","password":null}})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["authConfig"], (base::Json{{"token", "<redacted>"}, {"header_value", ""}, {"password", nullptr}}));
  auto stored = StoredConfig(a.json["id"].get<std::int64_t>());
  EXPECT_EQ(Plain(stored["token"]), "t0k");
  EXPECT_EQ(stored["header_value"], "");

  struct Case {
    std::string body;
    int status;
    std::string message;
    std::int64_t seconds = 0;  // the stored interval when it succeeds
  };
  const Case cases[] = {
      {R"({"name":"s1","authType":"none","autoCheckSeconds":"900"})", 200, "", 900},
      {R"({"name":"s2","authType":"none","autoCheckSeconds":"abc"})", 200, "", 300},
      {R"({"name":"s3","authType":"none","autoCheckSeconds":90.7})", 200, "", 90},
      {R"({"name":"s4","authType":"none","autoCheckEnabled":2})", 500, "failed to create connection"},
      {R"({"name":"s5","authType":"Basic"})", 500, "failed to create connection"},
      {R"({"name":"api","authType":"none"})", 500, "failed to create connection"},
      {R"({"authType":"none"})", 400, "name is required"},
      {R"({"name":" ","authType":"none"})", 400, "name is required"},
      {R"({"name":"x"})", 400, "authType is required"},
      {R"({"name":"x","authType":"  "})", 400, "authType is required"},
      {R"({"name":"x","authType":"none","authConfig":"text"})", 400, "invalid payload"},
      {R"({"name":"x","authType":"basic","authConfig":{"password":1234}})", 400, "invalid payload"},
      {"not json", 400, "invalid payload"},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", "/connections/webtask", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.json["autoCheckSeconds"], c.seconds) << c.body;
    } else {
      EXPECT_EQ(r.json["message"], c.message) << c.body;
    }
  }
  auto numeric = Do("POST", "/connections/webtask", R"({"name":"x","authType":"basic","authConfig":{"password":1234}})");
  EXPECT_EQ(numeric.json["details"][0], "password must be a text");
  auto bad = Do("POST", "/connections/webtask", "not json");
  EXPECT_TRUE(bad.json["details"].is_array()) << bad.body;
}

TEST_F(WebtaskConnectionsTest, UpdateKeepsRedactedSecretsForTheSameTarget) {
  auto id = Create("/connections/webtask",
                   R"({"name":"api","authType":"basic","baseUrl":"https://svc.example/v1","agentUuid":"","authConfig":{"username":"bob","password":"hunter22"}})");
  const std::string one = "/connections/webtask/" + std::to_string(id);
  ASSERT_TRUE(store_.pool().Exec("UPDATE webtask_connections SET last_status = 'ok' WHERE id = ?", {db::SqlValue(id)}));

  auto a = Do("PUT", one, R"({"authConfig":{"username":"alice","password":"<redacted>"},"name":"","baseUrl":"https://SVC.example:443/v2"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["name"], "api");  // an empty name is not written
  EXPECT_EQ(a.json["authConfig"]["password"], "<redacted>");
  auto stored = StoredConfig(id);
  EXPECT_EQ(stored["username"], "alice");
  EXPECT_EQ(Plain(stored["password"]), "hunter22");
  EXPECT_EQ(Column("webtask_connections", id, "last_status"), "ok");
  EXPECT_EQ(Activity().back(), "5 Updated webtask connection | api | conn-test/1");

  // Another origin or agent needs the secret again; nothing changes meanwhile.
  for (const std::string body :
       {R"({"baseUrl":"https://evil.example/v1"})", R"({"baseUrl":"http://svc.example/v1"})",
        R"({"agentUuid":"agent-1"})", R"({"baseUrl":"https://evil.example","authConfig":{"password":"<redacted>"}})"}) {
    auto refused = Do("PUT", one, body);
    EXPECT_EQ(refused.status, 400) << body << " -> " << refused.body;
    EXPECT_EQ(refused.json["message"], "password must be given again for a new target") << body;
  }
  EXPECT_EQ(Column("webtask_connections", id, "base_url"), "https://SVC.example:443/v2");
  a = Do("PUT", one, R"({"baseUrl":"https://new.example","authConfig":{"username":"alice","password":"fresh"}})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Plain(StoredConfig(id)["password"]), "fresh");

  // An update without authConfig keeps it; an empty object removes it; the
  // marker with nothing stored under its key stores null.
  EXPECT_EQ(Do("PUT", one, R"({"description":"d"})").status, 200);
  EXPECT_EQ(Plain(StoredConfig(id)["password"]), "fresh");
  EXPECT_EQ(Do("PUT", one, R"({"authConfig":{}})").status, 200);
  EXPECT_EQ(StoredConfig(id), base::Json::object());
  a = Do("PUT", one, R"({"authConfig":{"token":"<redacted>"},"authType":"bearer"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(StoredConfig(id), (base::Json{{"token", nullptr}}));
  EXPECT_EQ(a.json["authType"], "bearer");
  // Without a stored secret, origin and agent may change freely.
  EXPECT_EQ(Do("PUT", one, R"({"baseUrl":"https://other.example","agentUuid":"a2"})").status, 200);

  EXPECT_EQ(Do("PUT", one, R"({"authConfig":{"password":5}})").json["message"], "invalid payload");
  EXPECT_EQ(Do("PUT", "/connections/webtask/999", "{}").json["message"], "connection not found");
  EXPECT_EQ(Do("PUT", "/connections/webtask/999", "not json").status, 404);  // the row is read first
  EXPECT_EQ(Do("PUT", one, "not json").status, 400);
}

TEST_F(WebtaskConnectionsTest, BaseAddressPasswordIsMaskedAndKept) {
  auto id = Create("/connections/webtask", R"({"name":"u","authType":"none","baseUrl":"https://me:pa55@svc.example/api"})");
  const std::string one = "/connections/webtask/" + std::to_string(id);
  auto a = Do("GET", one);
  EXPECT_EQ(a.json["baseUrl"], "https://me:***@svc.example/api");
  EXPECT_EQ(a.body.find("pa55"), std::string::npos);
  a = Do("PUT", one, R"({"baseUrl":"https://me:***@svc.example/api2"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Column("webtask_connections", id, "base_url"), "https://me:pa55@svc.example/api2");
  // Another host does not get it, and is not refused either.
  a = Do("PUT", one, R"({"baseUrl":"https://me:***@other.example/api2"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Column("webtask_connections", id, "base_url"), "https://me@other.example/api2");
}

TEST_F(WebtaskConnectionsTest, ReadsDeleteAndDuplicate) {
  AddAgent("agent-e", "");
  AddAgent("agent-a", "Alpha");
  auto b = Create("/connections/webtask", R"({"name":"b","authType":"bearer","agentUuid":"agent-e","authConfig":{"token":"tk"}})");
  Create("/connections/webtask", R"({"name":"a","authType":"none","agentUuid":" agent-a "})");
  Create("/connections/webtask", R"({"name":"c","authType":"none"})");
  auto list = Do("GET", "/connections/webtask");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json.size(), 3u);
  EXPECT_EQ(list.json[0]["agentName"], "Alpha");
  EXPECT_EQ(list.json[1]["agentName"], "");  // kept even when the name is empty
  EXPECT_FALSE(list.json[2].contains("agentName"));
  EXPECT_EQ(Do("GET", "/connections/webtask/" + std::to_string(b)).json["agentName"], "");
  auto missing = Do("GET", "/connections/webtask/999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json["message"], "connection not found");

  auto dup = Do("POST", "/connections/webtask/" + std::to_string(b) + "/duplicate");
  ASSERT_EQ(dup.status, 200) << dup.body;
  EXPECT_EQ(dup.json["name"], "Copy Of b");
  EXPECT_EQ(dup.json["authConfig"]["token"], "<redacted>");
  EXPECT_EQ(Plain(StoredConfig(dup.json["id"].get<std::int64_t>())["token"]), "tk");
  EXPECT_EQ(Activity().back(), "5 Duplicated webtask connection | b -> Copy Of b | conn-test/1");
  auto again = Do("POST", "/connections/webtask/" + std::to_string(b) + "/duplicate");
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.json["message"], "failed to duplicate webtask connection");
  auto unknown = Do("POST", "/connections/webtask/999/duplicate");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json["message"], "Webtask connection not found");

  // Delete looks at no job.
  db::models::Job j;
  j.Name = "uses b";
  j.ActionID = 1;
  j.TargetKind = "webtask";
  j.WebtaskConnectionID = b;
  j.ScheduleJSON = base::Json{{"kind", "manual"}};
  j.Enabled = true;
  j.CreatedAt = j.UpdatedAt = clock_.Now();
  ASSERT_TRUE(store_.q().Job.Create(j));
  EXPECT_EQ(Do("DELETE", "/connections/webtask/" + std::to_string(b)).status, 204);
  EXPECT_EQ(Activity().back(), "5 Deleted webtask connection | b | conn-test/1");
  EXPECT_EQ(Do("DELETE", "/connections/webtask/" + std::to_string(b)).json["message"], "connection not found");
}

}  // namespace
}  // namespace orvalis::webtaskconnectionsapi
