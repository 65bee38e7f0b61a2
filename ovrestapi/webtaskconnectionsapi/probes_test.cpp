// Probes of web-task connections against loopback HTTP and HTTPS peers and
// through the in-process agent double.

#include <gtest/gtest.h>

#include "internal/agentmux/fake_conn.h"
#include "internal/base/base64.h"
#include "internal/secret/secret.h"
#include "internal/webtaskrun/testserver.h"
#include "ovrestapi/connections_test_fixture.h"
#include "ovrestapi/webtaskconnectionsapi/webtaskconnectionsapi.h"

namespace orvalis::webtaskconnectionsapi {
namespace {

using agentmux::FakeConn;
using agentmux::Reply;
using agentmux::SentMessage;
using webtaskrun::TestServer;

class WebtaskProbesTest : public ovrestapi::testing::ConnectionsApiTest {
 protected:
  void Register(router::Router& r) override {
    Env env;
    env.q = &store_.q();
    env.clock = &clock_;
    env.client = std::make_shared<webtaskrun::Client>(webtaskrun::ClientOptions{webtaskrun::TestCert().cert_pem});
    webtaskconnectionsapi::Register(r, env);
  }
  void TearDown() override {
    if (agent_) agentmux::DefaultManager().Unregister(agent_->ID());
    ConnectionsApiTest::TearDown();
  }
  ovrestapi::testing::ConnAnswer Draft(const base::Json& body) {
    return Do("POST", "/connections/webtask/test", base::DumpJson(body));
  }
  ovrestapi::testing::ConnAnswer Probe(std::int64_t id, const std::string& body = "{}") {
    return Do("POST", "/connections/webtask/" + std::to_string(id) + "/test", body);
  }
  static base::Json Outcome(bool ok, const std::string& message) {
    return {{"ok", ok}, {"status", ok ? "ok" : "error"}, {"message", message}};
  }

  TestServer http_;
  std::shared_ptr<FakeConn> agent_;
};

TEST_F(WebtaskProbesTest, AuthenticationHeaderOfEachType) {
  struct Case {
    std::string type;
    base::Json config;
    std::string header;  // name
    std::string value;   // empty: the header is absent
  };
  const Case cases[] = {
      {"basic", {{"username", "bob"}, {"password", "pw"}}, "Authorization", "Basic " + base::Base64Encode("bob:pw")},
      {"basic", base::Json::object(), "Authorization", "Basic Og=="},
      {"BEARER", {{"token", "t0k"}}, "Authorization", "Bearer t0k"},
      // Sent as "Bearer "; the receiver drops the blank at the end of a value.
      {"bearer", base::Json::object(), "Authorization", "Bearer"},
      {"header", {{"header_name", "X-Api-Key"}, {"header_value", "k1"}}, "X-Api-Key", "k1"},
      {"header", {{"header_value", "k1"}}, "X-Api-Key", ""},
      {"none", {{"token", "t0k"}}, "Authorization", ""},
      // What the caller sent goes as it is: a marker or ciphertext is never
      // resolved or decrypted for the caller.
      {"bearer", {{"token", "<redacted>"}}, "Authorization", "Bearer <redacted>"},
  };
  for (const auto& c : cases) {
    auto before = http_.RequestCount();
    auto a = Draft({{"baseUrl", http_.URL("/status/204")}, {"authType", c.type}, {"authConfig", c.config}});
    EXPECT_EQ(a.json, Outcome(true, "HTTP 204")) << c.type << " " << c.config;
    auto requests = http_.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& got = requests.back();
    if (c.value.empty()) {
      EXPECT_FALSE(got.HasHeader(c.header)) << c.type << " " << c.config;
    } else {
      EXPECT_EQ(got.Header(c.header), c.value) << c.type << " " << c.config;
    }
  }
  const std::string cipher = *secret::Encrypt("inner");
  Draft({{"baseUrl", http_.URL("/status/204")}, {"authType", "bearer"}, {"authConfig", {{"token", cipher}}}});
  EXPECT_EQ(http_.Requests().back().Header("Authorization"), "Bearer " + cipher);
  // No configuration at all: no header.
  Draft({{"baseUrl", http_.URL("/status/204")}, {"authType", "basic"}});
  EXPECT_FALSE(http_.Requests().back().HasHeader("Authorization"));
}

TEST_F(WebtaskProbesTest, StatusesRedirectsAndCertificates) {
  TestServer https(TestServer::Scheme::kHttps);
  TestServer other;
  struct Case {
    std::string url;
    base::Json outcome;
  };
  const Case cases[] = {
      {http_.URL("/status/500"), Outcome(true, "HTTP 500")},
      {http_.URL("/status/401"), Outcome(false, "HTTP 401")},
      {http_.URL("/status/403"), Outcome(false, "HTTP 403")},
      {http_.URL("/chain/3"), Outcome(true, "HTTP 200")},
      {https.URL("/status/200"), Outcome(true, "HTTP 200")},
      {"", Outcome(true, "Connection metadata is valid. No base URL to probe.")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Draft({{"baseUrl", c.url}, {"authType", "none"}}).json, c.outcome) << c.url;
  }
  auto refused = Draft({{"baseUrl", "http://127.0.0.1:1/"}, {"authType", "none"}});
  EXPECT_EQ(refused.json["ok"], false);
  EXPECT_TRUE(refused.json["message"].get<std::string>().starts_with("execute request: ")) << refused.body;
  auto bad = Do("POST", "/connections/webtask/test", "not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json["message"], "invalid payload");

  // The credential stays with its origin when a redirect leaves it.
  for (const auto& [type, config, header] :
       {std::tuple{"bearer", base::Json{{"token", "t0k"}}, "Authorization"},
        std::tuple{"header", base::Json{{"header_name", "X-Api-Key"}, {"header_value", "k1"}}, "X-Api-Key"}}) {
    auto a = Draft({{"baseUrl", http_.URL("/redirect/302?to=" + other.URL("/status/200"))},
                    {"authType", type},
                    {"authConfig", config}});
    EXPECT_EQ(a.json, Outcome(true, "HTTP 200")) << a.body;
    EXPECT_TRUE(http_.Requests().back().HasHeader(header));
    EXPECT_FALSE(other.Requests().back().HasHeader(header)) << type;
  }
}

TEST_F(WebtaskProbesTest, AnUntrustedCertificateFails) {
  TestServer https(TestServer::Scheme::kHttps);
  // Routes with a default client, which trusts the system's roots only.
  restframe::LoopbackFrame lb;
  Env env;
  env.q = &store_.q();
  webtaskconnectionsapi::Register(lb.frame->router(), env);
  lb.Start();
  auto res = restframe::Fetch(lb.http_port, false,
                              {"POST", "/connections/webtask/test", {},
                               base::DumpJson(base::Json{{"baseUrl", https.URL("/status/200")}, {"authType", "none"}})});
  ASSERT_TRUE(res);
  auto json = base::ParseJson(res->body).value_or(base::Json());
  EXPECT_EQ(json["ok"], false) << res->body;
  EXPECT_TRUE(json["message"].get<std::string>().starts_with("execute request: ")) << res->body;
  EXPECT_EQ(https.RequestCount(), 0u);
}

TEST_F(WebtaskProbesTest, StoredProbeUsesAndRecordsOnlyTheStoredTarget) {
  TestServer other;
  auto id = Create("/connections/webtask",
                   base::DumpJson(base::Json{{"name", "api"},
                                             {"authType", "basic"},
                                             {"baseUrl", http_.URL("/auth/basic?user=bob&password=hunter22")},
                                             {"authConfig", {{"username", "bob"}, {"password", "hunter22"}}}}));
  clock_.Advance(std::chrono::minutes(2));
  EXPECT_EQ(Probe(id, "not json either").json, Outcome(true, "HTTP 200"));
  EXPECT_EQ(Column("webtask_connections", id, "last_status"), "ok");
  EXPECT_EQ(Column("webtask_connections", id, "last_error"), "HTTP 200");
  EXPECT_EQ(Column("webtask_connections", id, "last_checked_at").substr(0, 16), "2026-03-10 12:32");

  // The same origin with another path still speaks for the connection.
  EXPECT_EQ(Probe(id, base::DumpJson(base::Json{{"baseUrl", http_.URL("/status/401")}})).json,
            Outcome(false, "HTTP 401"));
  EXPECT_EQ(Column("webtask_connections", id, "last_status"), "error");
  EXPECT_EQ(http_.Requests().back().Header("Authorization"), "Basic " + base::Base64Encode("bob:hunter22"));

  // Another origin gets no credential, and its outcome is not recorded.
  ASSERT_TRUE(store_.pool().Exec("UPDATE webtask_connections SET last_status = 'x' WHERE id = ?", {db::SqlValue(id)}));
  EXPECT_EQ(Probe(id, base::DumpJson(base::Json{{"baseUrl", other.URL("/status/200")}})).json,
            Outcome(true, "HTTP 200"));
  EXPECT_FALSE(other.Requests().back().HasHeader("Authorization"));
  EXPECT_EQ(Column("webtask_connections", id, "last_status"), "x");
  EXPECT_EQ(Column("webtask_connections", id, "base_url"), http_.URL("/auth/basic?user=bob&password=hunter22"));

  // A secret that no longer decrypts fails the probe; nothing is sent.
  ASSERT_TRUE(store_.pool().Exec(
      R"(UPDATE webtask_connections SET auth_config = '{"username":"bob","password":"enc:AAAA"}' WHERE id = ?)",
      {db::SqlValue(id)}));
  auto before = http_.RequestCount();
  auto a = Probe(id);
  EXPECT_EQ(a.json["ok"], false);
  EXPECT_TRUE(a.json["message"].get<std::string>().starts_with("cannot decrypt the stored credentials")) << a.body;
  EXPECT_EQ(http_.RequestCount(), before);
  EXPECT_EQ(Column("webtask_connections", id, "last_status"), "error");

  auto none = Create("/connections/webtask", R"({"name":"meta","authType":"none"})");
  EXPECT_EQ(Probe(none).json, Outcome(true, "Connection metadata is valid. No base URL to probe."));
  EXPECT_EQ(Column("webtask_connections", none, "last_error"), "Connection metadata is valid. No base URL to probe.");
  EXPECT_EQ(Probe(999).json["message"], "connection not found");
}

TEST_F(WebtaskProbesTest, MessagesCarryNoSecret) {
  // A base address the client cannot use echoes in the error; its password
  // and the credential do not.
  auto a = Draft({{"baseUrl", "http://u:bas3pw@127.0.0.1:1/x"},
                  {"authType", "bearer"},
                  {"authConfig", {{"token", "t0ken-99"}}}});
  EXPECT_EQ(a.json["ok"], false);
  EXPECT_EQ(a.body.find("bas3pw"), std::string::npos) << a.body;
  a = Draft({{"baseUrl", "ftp://u:bas3pw@h/t0ken-99"}, {"authType", "bearer"}, {"authConfig", {{"token", "t0ken-99"}}}});
  EXPECT_EQ(a.json["ok"], false);
  EXPECT_EQ(a.body.find("bas3pw"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find("t0ken-99"), std::string::npos) << a.body;
}

TEST_F(WebtaskProbesTest, ThroughTheConnectionsAgent) {
  agent_ = std::make_shared<FakeConn>(agentmux::NewUUID());
  agentmux::DefaultManager().Register(agent_);
  auto id = Create("/connections/webtask",
                   base::DumpJson(base::Json{{"name", "via"},
                                             {"authType", "bearer"},
                                             {"baseUrl", "http://inside.lan/health"},
                                             {"agentUuid", agent_->ID()},
                                             {"authConfig", {{"token", "t0k"}}}}));
  struct Case {
    Reply reply;
    base::Json outcome;
  };
  const Case cases[] = {
      {{"webtask.run.ok", R"({"statusCode":204,"latencyMs":3})"}, Outcome(true, "HTTP 204")},
      {{"webtask.error", R"({"message":"dial tcp: refused"})"}, Outcome(false, "agent error: dial tcp: refused")},
      {{"sql.query.ok", R"({})"}, Outcome(false, "unexpected response type: sql.query.ok")},
  };
  for (const auto& c : cases) {
    agent_->SetResponder([&c](const SentMessage&) { return std::optional<Reply>(c.reply); });
    EXPECT_EQ(Probe(id).json, c.outcome);
    EXPECT_EQ(Column("webtask_connections", id, "last_status"), c.outcome["status"]);
  }
  auto sent = agent_->Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].type, "webtask.run");
  EXPECT_EQ(sent[0].payload.value("timeoutMs", 0), 5000);
  EXPECT_EQ(sent[0].payload.value("url", ""), "http://inside.lan/health");
  EXPECT_NE(base::DumpJson(sent[0].payload).find("Bearer t0k"), std::string::npos);

  // An agent that is gone, and one named only by the body: no credential.
  EXPECT_EQ(Probe(id, R"({"agentUuid":"no-such-agent"})").json, Outcome(false, "agent not connected"));
  auto gone = Create("/connections/webtask", R"({"name":"gone","authType":"none","baseUrl":"http://x/","agentUuid":" "})");
  EXPECT_EQ(Probe(gone).json, Outcome(false, "agent not connected"));  // a blank id names an agent
  EXPECT_EQ(Column("webtask_connections", gone, "last_status"), "error");
}

}  // namespace
}  // namespace orvalis::webtaskconnectionsapi
