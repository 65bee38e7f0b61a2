/*
 * Sends real requests to a probe route behind the port guard and the token check, and compares
 * status, body and log lines. The fixture supplies the server, the clock and the agent rows.
 * TokenTable varies the token, the stored row and the header on the agent port, while PortGuard
 * varies the listener and then changes the port setting on the running server.
 */
#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/log/log_capture.h"
#include "ovrestapi/agentsapi/agents_fixture.h"
#include "restframe/restresponse/restresponse.h"

namespace orvalis::agentsapi {
namespace {

using testagent::AgentKey;

class AgentAuthTest : public AgentsFixture {
 protected:
  // The guard stands before the token check, as the tests expect. The probe returns the claims
  // found in the request context, so a test can see what the middleware stored there.
  void Routes(router::Router& r) override {
    r.GET("/agent/probe", {allowOnlyAgentPort(env_), AgentAuthMiddleware(env_), [](router::RequestContext& c) {
                             const auto* claims = c.Value<base::Json>("agent_claims");
                             restresponse::RestSuccess(c, claims != nullptr ? *claims : base::Json("none"));
                           }});
  }
  // Uses the fixture's clock in whole seconds, so that claims are built on the test's time and not
  // the machine's.
  std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  }
  // The default claims are good for 60 seconds; a case that needs something else edits them before
  // signing.
  base::OrderedJson Claims(const std::string& uuid) {
    return {{"uuid", uuid}, {"name", "probe"}, {"exp", NowSeconds() + 60}};
  }
};

TEST_F(AgentAuthTest, TokenTable) {
  AgentKey key, other;
  const std::string pem = "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n";
  // Valid base64 that decodes to one byte too few, so it is the length check that must refuse it.
  const std::string short_key = base::Base64Encode(std::string(31, 'k'));
  // One request and its expected outcome. For row_key, empty means that no agent row exists, while
  // a single space means a row whose key is empty.
  struct Case {
    const char* name;
    std::string uuid;
    std::string row_key;     // empty: no row
    std::string row_status;
    std::function<std::string(const base::OrderedJson&)> token;  // from claims of `uuid`
    std::function<void(base::OrderedJson&)> edit;                // changes the claims first
    // Carries its own trailing space, so a case can leave the space out.
    std::string header_prefix;
    int status;
    std::string message;  // the answer's message; empty for 200
    // An empty text means that this field demands no particular line; the checks after the request
    // still apply.
    std::string log;      // a line that must be logged (besides the debug record)
  };
  // The returned function refers to the key instead of copying it, so the keys must outlive the
  // table.
  auto signed_by = [](const AgentKey& k) { return [&k](const base::OrderedJson& c) { return k.Sign(c); }; };
  const std::int64_t now = NowSeconds();
  // Each case has its own uuid, since the rows of earlier cases stay in the same store. The time
  // cases sit at the limits: "exp" equal to now must already be expired, and "nbf" five seconds
  // ahead must be refused because there is no leeway. "another agent's key" carries a correct
  // signature from a key that is not the one in the row.
  std::vector<Case> cases = {
      {"valid", "a1", key.PublicKeyBase64(), "active", signed_by(key), {}, "Bearer ", 200, "", ""},
      {"prefix in capitals", "a2", key.PublicKeyBase64(), "active", signed_by(key), {}, "BEARER ", 200, "", ""},
      {"no exp", "a4", key.PublicKeyBase64(), "active", signed_by(key), [](auto& c) { c.erase("exp"); }, "Bearer ",
       200, "", ""},
      {"expired", "b1", key.PublicKeyBase64(), "active", signed_by(key), [&](auto& c) { c["exp"] = now; }, "Bearer ",
       401, "invalid token", "token is expired"},
      {"nbf ahead", "b2", key.PublicKeyBase64(), "active", signed_by(key), [&](auto& c) { c["nbf"] = now + 5; },
       "Bearer ", 401, "invalid token", "token is not valid yet"},
      {"exp as text", "b3", key.PublicKeyBase64(), "active", signed_by(key),
       [&](auto& c) { c["exp"] = std::to_string(now + 60); }, "Bearer ", 401, "invalid token", "exp is not a number"},
      {"HS256", "b4", key.PublicKeyBase64(), "active",
       [](const base::OrderedJson& c) { return testagent::HmacToken(c, "secret"); }, {}, "Bearer ", 401,
       "invalid token", "not EdDSA"},
      {"alg none", "b5", key.PublicKeyBase64(), "active",
       [](const base::OrderedJson& c) { return testagent::UnsignedToken(c); }, {}, "Bearer ", 401, "invalid token",
       "not EdDSA"},
      {"another agent's key", "b6", key.PublicKeyBase64(), "active", signed_by(other), {}, "Bearer ", 401,
       "invalid token", "verification error"},
      {"PEM key", "b7", pem, "active", signed_by(key), {}, "Bearer ", 401, "invalid token", "32-byte"},
      {"31-byte key", "b8", short_key, "active", signed_by(key), {}, "Bearer ", 401, "invalid token", "32-byte"},
      {"disabled", "c1", key.PublicKeyBase64(), "disabled", signed_by(key), {}, "Bearer ", 401, "invalid token",
       "level=WARN msg=\"agent connect: agent not active\" component=agent-ws op=auth uuid=c1 status=disabled"},
      {"unregistered", "c2", key.PublicKeyBase64(), "unregistered", signed_by(key), {}, "Bearer ", 401,
       "invalid token", "msg=\"agent connect: agent not active\" component=agent-ws op=auth uuid=c2 status=unregistered"},
      {"empty key", "c3", " ", "active", signed_by(key), {}, "Bearer ", 401, "invalid token", ""},
      {"unknown uuid", "c4", "", "", signed_by(key), {}, "Bearer ", 401, "invalid token",
       "level=ERROR msg=\"agent connect: db lookup failed\" component=agent-ws op=auth uuid=c4 error="},
      {"no uuid claim", "c5", key.PublicKeyBase64(), "active", signed_by(key), [](auto& c) { c.erase("uuid"); },
       "Bearer ", 401, "invalid token", "missing uuid claim"},
      {"malformed", "c6", key.PublicKeyBase64(), "active", [](const base::OrderedJson&) { return "abc.def"; }, {},
       "Bearer ", 401, "invalid token", "malformed"},
      {"bare word", "c7", key.PublicKeyBase64(), "active", [](const base::OrderedJson&) { return ""; }, {}, "Bearer",
       401, "missing bearer token", ""},
      {"another scheme", "c8", key.PublicKeyBase64(), "active", signed_by(key), {}, "Basic ", 401,
       "missing bearer token", ""},
  };
  for (auto& c : cases) {
    // Turns the single space into an empty key here, after the test that skips seeding.
    if (!c.row_key.empty()) SeedAgent(c.uuid, c.row_key == " " ? "" : c.row_key, c.row_status);
    base::OrderedJson claims = Claims(c.uuid);
    if (c.edit) c.edit(claims);
    // Starts after seeding and is renewed for each case, so only lines from this case's request
    // are judged.
    log::CaptureLog log;
    // The token is made from the edited claims, so the signature covers the change and a case
    // fails for its intended reason only.
    auto res = OnAgentPort("GET", "/agent/probe", {}, {{"Authorization", c.header_prefix + c.token(claims)}});
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << " " << res->body;
    if (c.status == 200) {
      auto body = base::Json::parse(res->body);
      EXPECT_EQ(body["uuid"], c.uuid) << c.name;
      // A claim left out of the token must not reappear in the stored claims, as the "no exp" case
      // shows.
      EXPECT_EQ(body.contains("exp"), claims.contains("exp")) << c.name;
      if (claims.contains("exp")) {
        EXPECT_TRUE(body["exp"].is_number()) << c.name;  // claims keep their JSON types
      }
      // An accepted token must leave no log line at all, not even at debug level.
      EXPECT_TRUE(log.lines().empty()) << c.name;
      continue;
    }
    auto body = base::Json::parse(res->body);
    EXPECT_EQ(body["code"], "Unauthenticated") << c.name;
    EXPECT_EQ(body["message"], c.message) << c.name;
    EXPECT_TRUE(body["details"].is_null()) << c.name;
    // Without a bearer prefix the middleware answers before it verifies anything, so no debug line
    // is written and the checks below do not apply.
    if (c.message == "missing bearer token") {
      EXPECT_TRUE(log.lines().empty()) << c.name;
      continue;
    }
    // Every refusal by the verification itself leaves this one debug line, whatever the reason
    // was.
    EXPECT_TRUE(log.Contains("level=DEBUG msg=\"invalid agent jwt\" component=agent-ws op=auth error=")) << c.name;
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Contains(c.log)) << c.name << "\n" << log.lines().front();
    }
    // Only the missing-key, inactive and lookup cases say more than debug.
    bool louder = false;
    // Becomes true as soon as one captured line has a level other than debug.
    for (const auto& line : log.lines()) louder = louder || line.find("level=DEBUG") == std::string::npos;
    // The expectation follows from the table: "disabled" and "unknown uuid" name a level in their
    // log text. "unregistered" and "empty key" do not, so they are listed by name.
    const bool expect_louder = c.log.find("level=") != std::string::npos || c.name == std::string("unregistered") ||
                               c.name == std::string("empty key");
    EXPECT_EQ(louder, expect_louder) << c.name;
    // The table leaves this case's log text empty, so its error line is checked here.
    if (c.name == std::string("empty key")) {
      EXPECT_TRUE(log.Contains("level=ERROR msg=\"agent connect: agent missing public key\" component=agent-ws "
                               "op=auth uuid=c3"));
    }
  }
}

// The agent port comes from the settings row, as without --force-agent-port.
class PortGuardTest : public AgentAuthTest {
 protected:
  // Set in the constructor, which GoogleTest runs before SetUp.
  PortGuardTest() { force_port_ = false; }
};

// The status tells which check answered: 404 comes from the port guard, 401 from the token check
// behind it.
TEST_F(PortGuardTest, PortGuard) {
  AgentKey key;
  SeedAgent("g1", key.PublicKeyBase64());
  const std::string auth = "Bearer " + key.Sign(Claims("g1"));
  // Every request in the table sends this Host value, whichever port it uses. The HTTPS case must
  // still get 404, which shows that the guard goes by the local port and not by the header.
  const std::string agent_host = "127.0.0.1:" + std::to_string(agent_port_);
  struct Case {
    const char* name;
    std::uint16_t port;
    bool tls;
    bool with_token;
    int status;
  };
  const Case cases[] = {
      {"plain HTTP, refused before the token check", http_port_, false, false, 404},
      {"HTTPS port, Host naming the agent port", https_port_, true, true, 404},
      {"agent port without a token reaches the token check", agent_port_, true, false, 401},
      {"agent port with a token", agent_port_, true, true, 200},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers{{"Host", agent_host}};
    if (c.with_token) headers.emplace_back("Authorization", auth);
    auto res = Call(c.port, c.tls, "GET", "/agent/probe", {}, headers);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    if (c.status == 404) {
      // The guard's refusal carries no JSON error, unlike the 401 answers.
      EXPECT_EQ(res->body, "") << c.name;
    }
  }


  // The port in effect is read per request: a setting that names the HTTPS
  // port moves the guard there once nothing is forced.
  {
    std::lock_guard lock(mu_);
    settings_.AgentPort = https_port_;
  }
  // The same token is used again, so the changed setting alone accounts for the new result.
  auto moved = Call(https_port_, true, "GET", "/agent/probe", {}, {{"Authorization", auth}});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 200);
  // Only one port is in effect at a time: the former agent port now refuses a token it accepted
  // before.
  auto left = Call(agent_port_, true, "GET", "/agent/probe", {}, {{"Authorization", auth}});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->status, 404);
  {
    std::lock_guard lock(mu_);
    settings_.AgentPort = 0;
  }
  // Zero counts as unset, so the default applies. The function is called directly, which needs no
  // listener on the default port.
  EXPECT_EQ(AgentPortInEffect(env_), kDefaultAgentPort);
}

}  // namespace
}  // namespace orvalis::agentsapi
