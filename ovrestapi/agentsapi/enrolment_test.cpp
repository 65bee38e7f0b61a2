/*
 * Drives agent enrolment through the test server: a request is registered and polled on the agent
 * port, then approved or denied on the HTTPS port, and the answers are held against the stored
 * rows, the broadcast events and the activity records. The helpers return the id or status that
 * the next step needs. The tests move the clock themselves, so the 300 s life of a request and the
 * limit of five registrations per 60 s are checked at their exact edges. The sliding window is
 * also tested on its own, with the times passed in.
 */
#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/time_text.h"
#include "internal/log/log_capture.h"
#include "ovrestapi/agentsapi/agents_fixture.h"
#include "ovrestapi/agentsapi/internal.h"

namespace orvalis::agentsapi {
namespace {

using namespace std::chrono_literals;
using base::Json;

// GoogleTest builds a new fixture for each test, so key_ differs between tests, while within one
// test the agents share it and differ by uuid.
class EnrolmentTest : public AgentsFixture {
 protected:
  // Members of `extra` replace the defaults of the same name, so {"name", "  "} gives a blank
  // name. Nothing can be removed this way, which is why the case without a uuid spells out its own
  // text.
  std::string Body(const std::string& uuid, Json extra = Json::object()) {
    Json b{{"name", "build-01"}, {"uuid", uuid}, {"publicKey", key_.PublicKeyBase64()}};
    b.update(extra);
    return b.dump();
  }
  // Registers and returns the request id.
  std::string Register(const std::string& uuid, Json extra = Json::object()) {
    auto res = OnAgentPort("POST", "/agent/register", Body(uuid, std::move(extra)));
    // A fatal ASSERT needs a void function, so a failure here is noted and the caller goes on with
    // an empty id. Each call also uses up one of the five registrations the limiter admits per 60
    // s.
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : res.error().message());
    return res ? Json::parse(res->body).value("requestId", "") : "";
  }
  // Expects 200 whatever the state: an expired, denied or unknown request is told by the status
  // text, not by the HTTP code. Polls that should be refused call OnAgentPort directly.
  std::string Poll(const std::string& id) {
    auto res = OnAgentPort("GET", "/agent/register/status/" + id);
    EXPECT_TRUE(res && res->status == 200);
    return res ? Json::parse(res->body).value("status", "") : "";
  }
  // `verb` is the last path segment, "approve" or "deny". The id goes into the path unescaped, so
  // "%20" arrives as an encoded blank.
  base::Result<restframe::ClientResponse> Admin(const std::string& id, const std::string& verb) {
    return Call(https_port_, true, "POST", "/agents/requests/" + id + "/" + verb);
  }
  // Reads the row anew on each call; a copy taken before an approval or a poll does not show what
  // that changed.
  db::models::AgentRegistrationRequest Request(const std::string& id) {
    auto& q = store_.q();
    return q.AgentRegistrationRequest.Where(q.AgentRegistrationRequest.RequestID.Eq(id)).First().value();
  }
  // Hands back the result unopened, so that a test can also assert that no agent exists.
  base::Result<db::models::Agent> AgentRow(const std::string& uuid) {
    auto& q = store_.q();
    return q.Agent.Where(q.Agent.UUID.Eq(uuid)).First();
  }
  void ExpectError(const base::Result<restframe::ClientResponse>& res, int status, const std::string& code,
                   const std::string& message, const std::string& name = "") {
    // A failed ASSERT leaves only this helper, not the calling test. `name` tells the cases of a
    // table apart in the output.
    ASSERT_TRUE(res) << name;
    EXPECT_EQ(res->status, status) << name << " " << res->body;
    auto body = Json::parse(res->body);
    EXPECT_EQ(body["code"], code) << name;
    EXPECT_EQ(body["message"], message) << name;
    EXPECT_TRUE(body["details"].is_null()) << name;
  }

  testagent::AgentKey key_;
};

TEST_F(EnrolmentTest, RegisterApprovePoll) {
  const Json metadata{{"user", "svc"}, {"os", 12}, {"arch", "amd64"}, {"os_version", "12.5"}, {"os_type", "linux"}};
  // The blanks around uuid and name must be gone from the row, the event and the activity text.
  // The number given for "os" is kept inside the metadata but must not reach the Os column.
  auto res = OnAgentPort("POST", "/agent/register", Body("  u-1 ", {{"name", " build-01 "}, {"metadata", metadata}}));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  Json answer = Json::parse(res->body);
  EXPECT_EQ(answer["pollAfterMs"], 1000);
  const std::string id = answer["requestId"];
  // A UUID in text form: 32 hex digits and four hyphens.
  EXPECT_EQ(id.size(), 36u);

  auto row = Request(id);
  EXPECT_EQ(row.UUID, "u-1");
  EXPECT_EQ(row.Name, "build-01");
  EXPECT_EQ(row.Version, std::optional<std::string>(""));  // no version: empty text, not null
  EXPECT_EQ(row.Os, std::nullopt);                          // a number is no host fact
  EXPECT_EQ(row.Arch, std::optional<std::string>("amd64"));
  EXPECT_EQ(row.RunningUser, std::optional<std::string>("svc"));
  EXPECT_EQ(row.IP, std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ(Json(*row.MetadataJSON), metadata);
  EXPECT_EQ(row.Status, "pending");
  // The exact comparison holds because the test has not advanced the clock since registering.
  EXPECT_EQ(row.ExpiresAt, clock_.Now() + 300s);

  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "agent_registration");
  EXPECT_EQ(events[0].payload, (Json{{"requestId", id},
                                     {"uuid", "u-1"},
                                     {"name", "build-01"},
                                     {"ip", "127.0.0.1"},
                                     {"metadata", metadata},
                                     {"expiresAt", base::FormatRFC3339(clock_.Now() + 300s)}}));

  EXPECT_EQ(Poll(id), "pending");
  auto approved = Admin(id, "approve");
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->status, 204) << approved->body;
  EXPECT_EQ(Poll(id), "approved");

  auto agent = AgentRow("u-1");
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->Status, "active");
  EXPECT_EQ(agent->PublicKey, key_.PublicKeyBase64());
  EXPECT_EQ(agent->Os, std::nullopt);  // a new row keeps the request's nulls
  EXPECT_EQ(agent->RunningUser, std::optional<std::string>("svc"));
  // 7 is the id of the administrator the fixture signs in; the activity text below starts with the
  // same id.
  EXPECT_EQ(agent->ApprovedByUserID, std::optional<std::int64_t>(7));
  // Approval alone does not count as the agent having been seen.
  EXPECT_EQ(agent->LastSeenAt, std::nullopt);
  auto req = Request(id);
  EXPECT_EQ(req.ConsumedAt, clock_.Now());
  EXPECT_EQ(req.ApprovedByUserID, std::optional<std::int64_t>(7));
  EXPECT_EQ(Events().back().name, "agent_registration_approved");
  EXPECT_EQ(Events().back().payload, (Json{{"requestId", id}, {"uuid", "u-1"}, {"name", "build-01"}}));
  EXPECT_EQ(Activity(), std::vector<std::string>{"7|Approved agent|Agent: build-01 (u-1)|127.0.0.1"});
}

// Each case spoils one thing in an otherwise valid registration. The checks after the loop show
// that no refusal left a row or told the administrators.
TEST_F(EnrolmentTest, RegisterRefusals) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string code;
    std::string message;
    std::uint16_t port = 0;  // the agent port when 0
    bool disabled = false;
  };
  const std::string key = key_.PublicKeyBase64();
  // The 31 bytes of the last case encode to 44 characters of well-formed Base64, ten full groups
  // and one padded with "==", so the refusal has to come from the decoded length.
  const std::vector<Case> cases = {
      {"HTTPS port", Body("u"), 403, "PermissionDenied", "Agent registration only allowed on the Agent Port",
       https_port_},
      {"agent connections off", Body("u"), 403, "PermissionDenied", "agent connections are disabled", 0, true},
      {"not JSON", "{", 400, "BadRequest", "invalid json"},
      {"name of the wrong type", R"({"name":5,"uuid":"u","publicKey":")" + key + "\"}", 400, "BadRequest",
       "invalid json"},
      {"metadata not an object", Body("u", {{"metadata", "x"}}), 400, "BadRequest", "invalid json"},
      {"blank name", Body("u", {{"name", "  "}}), 400, "BadRequest", "name, uuid, and publicKey are required"},
      {"no uuid", R"({"name":"n","publicKey":")" + key + "\"}", 400, "BadRequest",
       "name, uuid, and publicKey are required"},
      {"key not Base64", Body("u", {{"publicKey", "%%%"}}), 400, "BadRequest", "invalid publicKey encoding"},
      {"key without padding", Body("u", {{"publicKey", key.substr(0, key.size() - 1)}}), 400, "BadRequest",
       "invalid publicKey encoding"},
      {"31-byte key", Body("u", {{"publicKey", base::Base64Encode(std::string(31, 'k'))}}), 400, "BadRequest",
       "invalid publicKey encoding"},
  };
  for (const auto& c : cases) {
    clock_.Advance(61s);  // a fresh window each time: the limiter is not under test here
    {
      // The inner block gives the lock back before the request is sent; a server thread that needs
      // mu_ to read the settings would otherwise wait for this one.
      std::lock_guard lock(mu_);
      // Set again for each case, so "agent connections off" does not leak into the next. The unset
      // value leaves connections on: the later cases get as far as the body checks.
      settings_.AgentEnabled = c.disabled ? std::optional<bool>(false) : std::nullopt;
    }
    auto res = Call(c.port == 0 ? agent_port_ : c.port, true, "POST", "/agent/register", c.body);
    ExpectError(res, c.status, c.code, c.message, c.name);
  }
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(store_.q().AgentRegistrationRequest.Count().value(), 0);
}

TEST(RateLimiter, SlidingWindow) {
  const base::Time t0{std::chrono::seconds(1'000)};
  detail::rateLimiter limiter;
  // Admissions at 0, 1, 2, 3 and 4 s fill the default limit of five.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.allow("a", t0 + std::chrono::seconds(i))) << i;
  EXPECT_FALSE(limiter.allow("a", t0 + 10s));
  EXPECT_TRUE(limiter.allow("b", t0 + 10s));  // per address
  EXPECT_FALSE(limiter.allow("a", t0 + 60s));  // the oldest, exactly 60 s old, still counts
  // The admission at 0 s has now left the window; those at 1 to 4 s remain, so this one is the
  // fifth.
  EXPECT_TRUE(limiter.allow("a", t0 + 60s + 1ns));
  EXPECT_FALSE(limiter.allow("a", t0 + 60s + 2ns));  // refusals were not recorded, but five are admitted again
  // The admission at 1 s has left too, and 2, 3, 4 and 60 s + 1 ns leave room for one more.
  EXPECT_TRUE(limiter.allow("a", t0 + 61s + 1ns));

  // Addresses with nothing left in the window are forgotten.
  for (int i = 0; i < 100; ++i) limiter.allow("c" + std::to_string(i), t0 + 70s);
  // "a", "b" and the hundred "c" addresses. The one admission of "b", at 10 s, is exactly 60 s old
  // at 70 s and so still holds its entry.
  EXPECT_EQ(limiter.addresses(), 102u);
  limiter.allow("d", t0 + 200s);
  // At 200 s the newest of the older admissions is 130 s old, so the sweep leaves "d" alone.
  EXPECT_EQ(limiter.addresses(), 1u);
}

TEST_F(EnrolmentTest, LimiterCountsFailedAttemptsAndNotTheHttpsPort) {
  // Six attempts are one more than the limit: if the HTTPS port counted, the agent-port calls
  // below would get 429 instead of 400 and 200.
  for (int i = 0; i < 6; ++i) {
    auto res = Call(https_port_, true, "POST", "/agent/register", Body("u"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
  }
  auto bad = OnAgentPort("POST", "/agent/register", "not json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  // With the malformed body above, these four make five admissions, all at the same instant
  // because the clock stands still.
  for (int i = 0; i < 4; ++i) Register("u" + std::to_string(i));
  ExpectError(OnAgentPort("POST", "/agent/register", Body("u9")), 429, "TooManyRequests", "too many requests");
  clock_.Advance(60s);
  ExpectError(OnAgentPort("POST", "/agent/register", Body("u9")), 429, "TooManyRequests", "too many requests");
  // All five leave the window together. The two refused attempts were not recorded, so they do not
  // hold this registration back.
  clock_.Advance(1ns);
  Register("u9");
}

TEST_F(EnrolmentTest, StatusPoll) {
  EXPECT_EQ(Poll(agentmux::NewUUID()), "expired");  // unknown id
  // The encoded blank is trimmed to nothing and counts as a missing id, unlike an unknown id,
  // which reads as expired.
  ExpectError(OnAgentPort("GET", "/agent/register/status/%20"), 400, "BadRequest", "missing requestId");
  ExpectError(Call(https_port_, true, "GET", "/agent/register/status/x"), 403, "PermissionDenied",
              "Agent registration status only allowed on the Agent Port");

  const std::string id = Register("u-1");
  clock_.Advance(300s);
  EXPECT_EQ(Poll(id), "pending");  // exactly at expires_at it is still pending
  clock_.Advance(1s);
  EXPECT_EQ(Poll(id), "expired");
  // The poll stores the new status. ApproveRules shows the other side: an overdue row nobody
  // polled still says pending.
  EXPECT_EQ(Request(id).Status, "expired");
  ExpectError(Admin(id, "approve"), 400, "BadRequest", "request is not pending or has expired");
}

TEST_F(EnrolmentTest, ApproveRules) {
  // At exactly expires_at approval still succeeds; a second one is refused.
  const std::string id = Register("u-1");
  clock_.Advance(300s);
  auto first = Admin(id, "approve");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 204);
  // The same text covers a request already decided and one out of time, so the answer does not
  // tell which it was.
  ExpectError(Admin(id, "approve"), 400, "BadRequest", "request is not pending or has expired");
  ExpectError(Admin("no-such-request", "approve"), 404, "NotFound", "request not found");
  ExpectError(Admin("%20", "approve"), 400, "BadRequest", "missing requestId");

  // An overdue request nobody polled stays pending but is refused.
  const std::string late = Register("u-2");
  clock_.Advance(301s);
  ExpectError(Admin(late, "approve"), 400, "BadRequest", "request is not pending or has expired");
  EXPECT_EQ(Request(late).Status, "pending");
}

// An agent with the same uuid is updated in place. The old values differ from the request's, so
// each check below shows whether a column was overwritten or kept.
TEST_F(EnrolmentTest, ApprovalRefreshesAnExistingAgent) {
  db::models::Agent a;
  a.UUID = "u-1";
  a.Name = "old";
  a.Status = "unregistered";
  a.PublicKey = "b2xk";
  a.RunningUser = "svc";
  a.LastSeenIP = "10.1.2.3";
  a.LastSeenAt = clock_.Now() - 1h;
  a.Os = "windows";
  ASSERT_TRUE(store_.q().Agent.Create(a));

  const std::string id = Register("u-1", {{"version", " 1.2.3 "}, {"metadata", {{"user", "root"}}}});
  auto res = Admin(id, "approve");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  auto row = AgentRow("u-1").value();
  EXPECT_EQ(row.Name, "build-01");
  EXPECT_EQ(row.Status, "active");
  EXPECT_EQ(row.PublicKey, key_.PublicKeyBase64());
  EXPECT_EQ(row.Version, std::optional<std::string>("1.2.3"));
  // "windows" is overwritten although the request names no os. A newly created agent gets null
  // here instead, as RegisterApprovePoll checks.
  EXPECT_EQ(row.Os, std::optional<std::string>(""));  // absent facts are written as empty text
  // The running user stays "svc" although the request's metadata says "root"; the metadata column
  // itself is replaced whole.
  EXPECT_EQ(row.RunningUser, std::optional<std::string>("svc"));  // kept
  EXPECT_EQ(row.LastSeenIP, std::optional<std::string>("10.1.2.3"));
  EXPECT_EQ(row.LastSeenAt, clock_.Now() - 1h);
  EXPECT_EQ(Json(*row.MetadataJSON), (Json{{"user", "root"}}));
}

TEST_F(EnrolmentTest, DenyRules) {
  const std::string pending = Register("u-1");
  auto res = Admin(pending, "deny");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(Poll(pending), "denied");
  // The column holds whoever decided the request, so a denial fills it too.
  EXPECT_EQ(Request(pending).ApprovedByUserID, std::optional<std::int64_t>(7));
  EXPECT_FALSE(AgentRow("u-1"));

  // Denying an approved request marks it denied and leaves the agent active.
  const std::string approved = Register("u-2");
  ASSERT_EQ(Admin(approved, "approve")->status, 204);
  ASSERT_EQ(Admin(approved, "deny")->status, 204);
  EXPECT_EQ(Poll(approved), "denied");
  EXPECT_EQ(AgentRow("u-2")->Status, "active");

  // Overdue requests can be denied too.
  const std::string late = Register("u-3");
  clock_.Advance(400s);
  // Denying does not look at the expiry, whereas approving the same request would be refused.
  ASSERT_EQ(Admin(late, "deny")->status, 204);

  ExpectError(Admin("nope", "deny"), 404, "NotFound", "request not found");
  auto events = Events();
  EXPECT_EQ(events.back().name, "agent_registration_denied");
  EXPECT_EQ(events.back().payload, (Json{{"requestId", late}, {"uuid", "u-3"}, {"name", "build-01"}}));
  auto activity = Activity();
  // The first entry belongs to the first denial, while events.back() above is the last one, for
  // u-3. The 404 in between added no event.
  EXPECT_EQ(activity.front(), "7|Denied agent|Agent: build-01 (u-1)|127.0.0.1");
}

TEST_F(EnrolmentTest, StoreFailuresChangeNothing) {
  // Approval is one transaction: whichever write the store refuses, neither
  // the agent row nor the request changes, and the request can be approved
  // again once the store takes writes.
  struct Case {
    const char* name;
    // `trigger` is the timing, action and table of a SQLite trigger; `log` is the text expected in
    // the record of the failed step.
    const char* trigger;
    const char* verb;
    const char* log;
  };
  const Case cases[] = {
      {"agent insert refused", "BEFORE INSERT ON agents", "approve", "msg=\"approve: create agent\" component=agents op=approve"},
      {"request update refused", "BEFORE UPDATE ON agent_registration_requests", "approve",
       "msg=\"approve: update request\" component=agents op=approve"},
      {"deny refused", "BEFORE UPDATE ON agent_registration_requests", "deny",
       "msg=\"deny: update request\" component=agents op=deny"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case needs a uuid of its own: the retry of an approval leaves an agent behind, which
    // would spoil the check that none exists.
    const std::string uuid = "u-" + std::to_string(++n);
    const std::string id = Register(uuid);
    auto& pool = store_.pool();
    // RAISE(ABORT) makes the matching write fail with an error. The trigger is created after the
    // registration and dropped before the retry, so only the first admin call meets it.
    ASSERT_TRUE(pool.Exec(std::string("CREATE TRIGGER refuse ") + c.trigger + " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    log::CaptureLog log;
    // The client gets the same general message for each failure; which step failed is found only
    // in the log.
    ExpectError(Admin(id, c.verb), 500, "Internal", "database error", c.name);
    EXPECT_TRUE(log.Contains(c.log)) << c.name;
    EXPECT_EQ(Request(id).Status, "pending") << c.name;
    // When the request's update is refused, an agent row written earlier in the transaction has to
    // be rolled back with it.
    EXPECT_FALSE(AgentRow(uuid)) << c.name;
    ASSERT_TRUE(pool.Exec("DROP TRIGGER refuse"));
    auto again = Admin(id, c.verb);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 204) << c.name;
  }
  // One per successful retry; the three refused calls left no activity.
  EXPECT_EQ(Activity().size(), 3u);  // only the changes that took effect
}

}  // namespace
}  // namespace orvalis::agentsapi
