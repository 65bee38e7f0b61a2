/*
 * Drives the agents' repair and unregister routes through real requests, with a signed token,
 * against a stored agent row. Each test inspects the answer together with what the call left
 * behind: the row, the activity records, the admin events, the log and the connection registry.
 * Tokens are signed with the key whose public half is stored in the row, and their expiry follows
 * the fixture's clock, so a token must be built after the clock is moved. The cases cover accepted
 * and refused repairs, lockout after unregistration, the port guard and a failing store.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "internal/agentmux/fake_conn.h"
#include "internal/db/failing_vfs.h"
#include "internal/log/log_capture.h"
#include "ovrestapi/agentsapi/agents_fixture.h"
#include "ovrestapi/agentsapi/internal.h"

namespace orvalis::agentsapi {
namespace {

using namespace std::chrono_literals;
using base::Json;

// Starts each test from one approved row whose old name, os and address differ from what the token
// asserts, so a write by the route is visible.
class AgentSelfTest : public AgentsFixture {
 protected:
  void Routes(router::Router& r) override { agentSelfRouter(r, env_); }

  // An approved agent "u-1" with a key, an approval and metadata.
  void SetUp() override {
    AgentsFixture::SetUp();
    db::models::Agent a;
    a.UUID = "u-1";
    a.Name = "old name";
    a.Status = "active";
    a.PublicKey = key_.PublicKeyBase64();
    a.ApprovedByUserID = 7;
    a.ApprovedAt = clock_.Now() - 24h;
    a.Os = "windows";
    // Differs from the loopback address the test requests come from, so a repair's write shows.
    a.LastSeenIP = "10.1.1.1";
    a.MetadataJSON = Json{{"kept", true}};
    ASSERT_TRUE(store_.q().Agent.Create(a));
  }

  // uuid and name carry blanks to prove that they are trimmed. The expiry is 60 s after the
  // clock's present time, so claims built before a one-minute advance would already have reached
  // it.
  base::OrderedJson Claims() {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
    return {{"uuid", " u-1 "}, {"name", " build-01 "}, {"version", "0.0.12"}, {"runningUser", "svc"},
            {"os", "linux"},   {"arch", "amd64"},      {"osVersion", "12"},   {"osType", "debian"},
            {"exp", now + 60}};
  }
  // Port 0 means the agent port; tls defaults to true, as the guard demands.
  base::Result<restframe::ClientResponse> Self(const std::string& what, const std::string& body,
                                               const base::OrderedJson& claims, std::uint16_t port = 0,
                                               bool tls = true) {
    return Call(port != 0 ? port : agent_port_, tls, "POST", "/agent/self/" + what, body,
                {{"Authorization", "Bearer " + key_.Sign(claims)}});
  }
  // Reads the row afresh from the store, so call it after the request whose effect is to be
  // checked.
  db::models::Agent Row() {
    auto& q = store_.q();
    return q.Agent.Where(q.Agent.UUID.Eq("u-1")).First().value();
  }
  // The registry the routes use (the fixture decides how it is held).
  agentmux::Manager& Registry() { return detail::Registry(env_); }
  static Json Envelope(const restframe::ClientResponse& res) { return Json::parse(res.body); }

  testagent::AgentKey key_;
};

// The cases share one row and run in order, so each expected value also depends on the cases
// before it.
TEST_F(AgentSelfTest, RepairWritesWhatTheTokenAsserts) {
  struct Case {
    std::string name;
    std::string body;
    std::function<void(base::OrderedJson&)> edit;  // changes the claims
    int status;
    std::string message;       // of a refusal
    Json metadata;             // stored afterwards
    std::optional<std::string> os;
  };
  // The four refusals come first, while the row still holds "windows" and the first metadata. The
  // first success turns os into "linux", and the last case replaces the metadata and blanks os.
  const std::vector<Case> cases = {
      {"empty body", "", {}, 400, "invalid json", Json{{"kept", true}}, "windows"},
      {"not an object", "[1]", {}, 400, "invalid json", Json{{"kept", true}}, "windows"},
      {"metadata not an object", R"({"metadata": "x"})", {}, 400, "invalid json", Json{{"kept", true}}, "windows"},
      {"blank name", "{}", [](auto& c) { c["name"] = "  "; }, 400, "invalid claims: name/uuid required",
       Json{{"kept", true}}, "windows"},
      {"empty object keeps metadata", "{}", {}, 204, "", Json{{"kept", true}}, "linux"},
      {"null metadata keeps it", R"({"metadata": null})", {}, 204, "", Json{{"kept", true}}, "linux"},
      {"no os claim", R"({"metadata": {"new": 1}})", [](auto& c) { c.erase("os"); }, 204, "", Json{{"new", 1}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case its own time, so LastSeenAt equal to Now() proves that this request wrote it
    // and not an earlier one.
    clock_.Advance(1min);
    auto claims = Claims();
    if (c.edit) c.edit(claims);
    auto res = Self("repair", c.body, claims);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status != 204) {
      EXPECT_EQ(Envelope(*res), (Json{{"code", "BadRequest"}, {"message", c.message}, {"details", nullptr}}));
    }
    auto row = Row();
    EXPECT_EQ(Json(*row.MetadataJSON), c.metadata);
    EXPECT_EQ(row.Os, c.os);
    // Refused cases stop here, after the checks above have shown metadata and os unchanged.
    if (c.status != 204) continue;
    EXPECT_TRUE(res->body.empty());
    EXPECT_EQ(row.Name, "build-01");
    EXPECT_EQ(row.Status, "active");
    EXPECT_EQ(row.LastSeenAt, clock_.Now());
    EXPECT_EQ(row.LastSeenIP, std::optional<std::string>("127.0.0.1"));
    EXPECT_EQ(row.Version, std::optional<std::string>("0.0.12"));
    EXPECT_EQ(row.RunningUser, std::optional<std::string>("svc"));
    EXPECT_EQ(row.OsType, std::optional<std::string>("debian"));
    // The key and the approval are the administrator's.
    EXPECT_EQ(row.PublicKey, key_.PublicKeyBase64());
    EXPECT_EQ(row.ApprovedByUserID, std::optional<std::int64_t>(7));
    EXPECT_EQ(Activity().back(), "0|Agent repaired registration|Agent: build-01 (u-1)|127.0.0.1");
  }
  // Three of the seven cases answer 204, and a refusal records no activity.
  EXPECT_EQ(Activity().size(), 3u);
}

TEST_F(AgentSelfTest, UnregisterDropsTheConnectionAndLocksTheTokenOut) {
  auto conn = std::make_shared<agentmux::FakeConn>("u-1");
  Registry().Register(conn);
  // Moves the clock so that LastSeenAt can be told from the time of the setup.
  clock_.Advance(5min);
  auto res = Self("unregister", "", Claims());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204) << res->body;
  EXPECT_TRUE(res->body.empty());
  auto row = Row();
  EXPECT_EQ(row.Status, "unregistered");
  EXPECT_EQ(row.LastSeenAt, clock_.Now());
  EXPECT_EQ(row.Name, "old name");  // unregistration asserts nothing else
  EXPECT_TRUE(conn->closed());
  EXPECT_EQ(Registry().Get("u-1"), nullptr);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].name, "agent_deleted");
  EXPECT_EQ(Events()[0].payload,
            (Json{{"self", true}, {"status", "unregistered"}, {"uuid", "u-1"}, {"wasOnline", true}}));
  EXPECT_EQ(Activity(), std::vector<std::string>{"0|Agent unregistered itself|Agent: build-01 (u-1)|127.0.0.1"});

  // The body "{}" would pass the repair's own body check, so the 401 must come from the token
  // check, which now meets an unregistered row.
  for (const char* what : {"repair", "unregister"}) {
    SCOPED_TRACE(what);
    auto refused = Self(what, "{}", Claims());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(Envelope(*refused)["message"], "invalid token");
  }
  EXPECT_EQ(Row().Status, "unregistered");

  // Not connected: the same answer, reported as offline.
  ASSERT_TRUE(store_.pool().Exec("UPDATE agents SET status = 'active'"));
  // The status set back by hand lets the same token through again, while the registry has been
  // empty since the first call; wasOnline is thus false.
  EXPECT_EQ(Self("unregister", "", Claims())->status, 204);
  EXPECT_EQ(Events().back().payload["wasOnline"], false);
}

TEST_F(AgentSelfTest, OnlyTlsOnTheAgentPortReachesTheTokenCheck) {
  struct Case {
    const char* name;
    std::uint16_t port;
    bool tls;
  };
  // Each case breaks one condition: the first has no TLS, the second has TLS on a port that is not
  // the agents'.
  const Case cases[] = {{"plain HTTP", http_port_, false}, {"HTTPS port", https_port_, true}};
  for (const auto& c : cases) {
    for (const char* what : {"repair", "unregister"}) {
      SCOPED_TRACE(std::string(c.name) + " " + what);
      // No token at all: the guard answers before the token check could.
      auto res = Call(c.port, c.tls, "POST", std::string("/agent/self/") + what, "{}");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 404);
      EXPECT_TRUE(res->body.empty());
    }
  }
  // The guard stopped all four requests before a handler ran, so nothing was written, recorded or
  // broadcast.
  EXPECT_EQ(Row().Status, "active");
  EXPECT_TRUE(Activity().empty());
  EXPECT_TRUE(Events().empty());
}

TEST_F(AgentSelfTest, AFailedUpdateAnswersDatabaseError) {
  // Static, because the fixture's store outlives the test body's locals and is still open on it
  // during teardown.
  static db::testing::FailingWrites failing;  // installed before the store reopens on it
  store_.Reopen();
  struct Case {
    const char* what;
    const char* log;
  };
  const Case cases[] = {
      {"repair", "msg=\"agent self repair: update\" component=agents op=self-repair id=u-1 error="},
      {"unregister", "msg=\"agent self unregister: update\" component=agents op=self-unregister id=u-1 error="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::CaptureLog logged(log::Level::kInfo);
    // Writes fail during the one request alone. Pass() comes before the assertion, so an early
    // exit cannot leave the store failing.
    failing.Fail(SQLITE_FULL);
    auto res = Self(c.what, "{}", Claims());
    failing.Pass();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(Envelope(*res), (Json{{"code", "Internal"}, {"message", "database error"}, {"details", nullptr}}));
    EXPECT_TRUE(logged.Contains(c.log)) << ::testing::PrintToString(logged.lines());
  }
  // Both handlers return at the failed update, before the registry, the event and the activity
  // record are reached.
  EXPECT_EQ(Row().Status, "active");
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(Activity().empty());
}

}  // namespace
}  // namespace orvalis::agentsapi
