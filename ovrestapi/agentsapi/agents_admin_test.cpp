/*
 * Exercises the administrators' agent routes over HTTPS, with a store, a connection registry and a
 * loopback update server behind them. Fake connections stand for agents and either give a fixed
 * reply or stay silent, which lets the timeouts be tested. Time comes from the fixture's clock, so
 * the online window and the age of a release check are moved by hand, while the reply limits run
 * in real time. Tests that loop over cases share one store, so they either reset it, drop the
 * connection or rely on the order of the cases.
 */
#include <gtest/gtest.h>

#include <future>

#include "internal/agentmux/fake_conn.h"
#include "internal/base/time_text.h"
#include "internal/log/log_capture.h"
#include "internal/updater/releases.h"
#include "internal/webtaskrun/testserver.h"
#include "ovrestapi/agentsapi/agents_fixture.h"
#include "ovrestapi/agentsapi/internal.h"

namespace orvalis::agentsapi {
namespace {

using namespace std::chrono_literals;
using agentmux::FakeConn;
using agentmux::Reply;
using agentmux::SentMessage;
using base::Json;
using webtaskrun::TestServer;

// The two versions differ on purpose: the routes offer the agent's 0.0.12, and 0.0.39 appearing in
// an answer would mean that the wrong entry was read.
constexpr const char* kManifest = R"({"server": {"version": "0.0.39"}, "orvalis-agent": {"version": "0.0.12"}})";

// The agent routes behind a signed-in user (an administrator unless the
// request says "X-Test-User: plain") and the real admin check, with the
// updater's release knowledge fetched from a loopback update server.
class AgentsAdminTest : public AgentsFixture {
 protected:
  // The frame is replaced here in the constructor, before SetUp starts anything on it.
  AgentsAdminTest() {
    // Room for ten listings at once.
    auto options = restframe::ShortLimits();
    // Each listing may hold a worker while it waits for the shared check, so ten at once need more
    // than ten workers to be sure of overlapping.
    options.worker_threads = 16;
    frame_ = std::make_unique<restframe::HttpFrame>(options);
    updates_.SetDocument("/latest.json", kManifest);
  }
  // The handlers copy env_ when the routes are mounted, so its fields are set before the fixture's
  // own SetUp runs. The limits of 300 ms keep the cases with silent agents short.
  void SetUp() override {
    env_.releases = &releases_;
    env_.agent_reply_limit = 300ms;
    env_.delete_ack_limit = 300ms;
    AgentsFixture::SetUp();
  }
  // Stands in for the sign-in by storing a user in each request. Its ID 7 is what the expected
  // activity rows start with, and its address is what the log lines name.
  void Routes(router::Router& r) override {
    r.Use([](router::RequestContext& c) {
      db::models::OvUser user;
      user.ID = 7;
      user.Email = "root@example.com";
      user.Admin = c.request().headers.Get("X-Test-User") != "plain";
      c.Set("user", user);
    });
    agentsAdminRouter(r, apiutil::adminFunc(), env_);
  }

  // The registry the routes use (the fixture decides how it is held).
  agentmux::Manager& Registry() { return detail::Registry(env_); }
  // A status of 0 marks a call that got no response at all, so it cannot match an expected HTTP
  // status.
  struct Answer {
    int status = 0;
    Json body;
  };
  // An empty response body becomes a null Json, since parsing an empty text would fail. The
  // administrator is the default, so a test must ask for a plain user.
  Answer Api(const std::string& method, const std::string& target, bool admin = true) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!admin) headers.emplace_back("X-Test-User", "plain");
    auto res = Call(https_port_, true, method, target, {}, headers);
    EXPECT_TRUE(res) << res.error().message();
    if (!res) return {};
    return {res->status, res->body.empty() ? Json() : Json::parse(res->body)};
  }
  // Builds the whole error envelope; details defaults to null, which is how a refusal without
  // details is sent.
  static Json Error(const std::string& code, const std::string& message, Json details = nullptr) {
    return Json{{"code", code}, {"message", message}, {"details", std::move(details)}};
  }

  // edit runs after the defaults are set and before the row is created, so a test can override a
  // default or add columns.
  void AddAgent(const std::string& uuid, const std::string& name,
                const std::function<void(db::models::Agent&)>& edit = {}) {
    db::models::Agent a;
    a.UUID = uuid;
    a.Name = name;
    a.Status = "active";
    a.PublicKey = "key";
    if (edit) edit(a);
    ASSERT_TRUE(store_.q().Agent.Create(a));
  }
  // Without a reply type the responder returns nothing and the agent never answers. With one, it
  // gives that reply to whatever message it is sent.
  std::shared_ptr<FakeConn> Connect(const std::string& uuid, std::optional<std::string> reply_type = {}) {
    auto conn = std::make_shared<FakeConn>(uuid);
    conn->SetResponder([reply_type](const SentMessage&) -> std::optional<Reply> {
      if (!reply_type) return std::nullopt;
      return Reply{*reply_type, "{}"};
    });
    Registry().Register(conn);
    return conn;
  }
  // Binds one connection of the kind ("database", "shell", "webtask").
  std::int64_t Bind(const std::string& kind, const std::string& name, const std::string& uuid) {
    // A type of its own for each kind, so the rows cannot share code; the returned ID is the one
    // Create filled in.
    auto& q = store_.q();
    if (kind == "database") {
      db::models::DbConnection c;
      c.Name = name;
      c.Driver = "sqlite";
      c.Dsn = "file.db";
      c.AutoCheckEnabled = 0;
      c.AutoCheckIntervalSeconds = 0;
      c.Enabled = true;
      c.AgentUUID = uuid;
      EXPECT_TRUE(q.DbConnection.Create(c));
      return c.ID.value_or(0);
    }
    if (kind == "shell") {
      db::models::ShellConnection c;
      c.Name = name;
      c.Mode = "localhost";
      c.AutoCheckEnabled = 0;
      c.Enabled = true;
      c.AgentUUID = uuid;
      EXPECT_TRUE(q.ShellConnection.Create(c));
      return c.ID.value_or(0);
    }
    // Reached for any kind other than "database" and "shell", so a misspelt kind also creates a
    // web-task.
    db::models::WebtaskConnection c;
    c.Name = name;
    c.AuthType = "none";
    c.AutoCheckEnabled = 0;
    c.AutoCheckIntervalSeconds = 0;
    c.Enabled = true;
    c.AgentUUID = uuid;
    EXPECT_TRUE(q.WebtaskConnection.Create(c));
    return c.ID.value_or(0);
  }
  // The agent_uuid of every connection, "kind:name=uuid" ("-" for none).
  std::vector<std::string> Bindings() {
    // The rows come without a set order inside each table, so a test with several bindings must
    // sort before comparing.
    auto& q = store_.q();
    std::vector<std::string> out;
    auto text = [](const std::optional<std::string>& v) { return v.value_or("-"); };
    auto db = q.DbConnection.Find().value();
    auto shell = q.ShellConnection.Find().value();
    auto webtask = q.WebtaskConnection.Find().value();
    for (const auto& c : db) out.push_back("database:" + c.Name + "=" + text(c.AgentUUID));
    for (const auto& c : shell) out.push_back("shell:" + c.Name + "=" + text(c.AgentUUID));
    for (const auto& c : webtask) out.push_back("webtask:" + c.Name + "=" + text(c.AgentUUID));
    return out;
  }
  // No agents, connections, events or activity rows.
  void Reset() {
    // Plain SQL empties the tables whatever the routes would refuse, such as deleting an agent
    // that is still bound.
    for (const char* table : {"agents", "db_connections", "shell_connections", "webtask_connections"}) {
      ASSERT_TRUE(store_.pool().Exec(std::string("DELETE FROM ") + table));
    }
    // The fixture's recordings are cleared under its lock, as the server works on other threads
    // than the test.
    std::lock_guard lock(mu_);
    events_.clear();
    activity_.clear();
  }
  bool AgentExists(const std::string& uuid) {
    auto& q = store_.q();
    return q.Agent.Where(q.Agent.UUID.Eq(uuid)).Count().value() == 1;
  }

  // Must stay declared before releases_: members are initialised in this order, and the
  // initialiser below asks updates_ for its URL.
  TestServer updates_{TestServer::Scheme::kHttps};
  // Built by a lambda called on the spot, as the options need several statements. It uses the
  // fixture's clock, so advancing that clock also ages the last release check.
  updater::Releases releases_{[this] {
    updater::Releases::Options o;
    o.clock = &clock_;
    o.http = updater::NewUpdateRunner(webtaskrun::TestCert().cert_pem);
    o.manifest_url = updates_.URL("/latest.json");
    o.version = "0.0.38";
    return o;
  }()};
};

// Agents are created in the order delta, alpha, charlie, bravo, so the sorted answer cannot come
// from insertion order.
TEST_F(AgentsAdminTest, ListsAgentsByNameWithOnlineStateAndOfferedVersion) {
  // With no rows the body is an empty array, not null.
  EXPECT_EQ(Api("GET", "/agents").body, Json::array());

  const base::Time now = clock_.Now();
  // Exactly at the edge of the online window; alpha, one second older, is on the other side of it.
  AddAgent("u-delta", "delta", [&](auto& a) { a.LastSeenAt = now - 120s; });  // no version
  AddAgent("u-alpha", "alpha", [&](auto& a) {
    a.Version = "0.0.11";
    a.LastSeenAt = now - 121s;
    a.Os = "linux";
    a.Arch = "amd64";
    a.OsVersion = "12";
    a.OsType = "debian";
    a.RunningUser = "svc";
    a.LastSeenIP = "10.0.0.5";
  });
  AddAgent("u-charlie", "charlie", [](auto& a) { a.Version = "0.0.13"; });  // newer, live
  AddAgent("u-bravo", "bravo", [&](auto& a) {
    a.Version = "0.0.12";
    a.Status = "unregistered";
    a.LastSeenAt = now - 1h;
  });
  // No reply type is needed, as a listing looks at the registry and sends the agents nothing.
  Connect("u-charlie");
  Connect("u-bravo");

  // Asked as a plain user, which shows that reading needs no administrator.
  auto list = Api("GET", "/agents", /*admin=*/false);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body.size(), 4u);
  // The whole object is compared, so an additional field such as the public key in a list item
  // would fail the test.
  EXPECT_EQ(list.body[0], (Json{{"arch", "amd64"},
                                {"lastSeenAt", base::FormatRFC3339(now - 121s)},
                                {"lastSeenIp", "10.0.0.5"},
                                {"name", "alpha"},
                                {"online", false},
                                {"os", "linux"},
                                {"osType", "debian"},
                                {"osVersion", "12"},
                                {"runningUser", "svc"},
                                {"status", "active"},
                                {"updateAvailable", "0.0.12"},
                                {"uuid", "u-alpha"},
                                {"version", "0.0.11"}}));
  struct Row {
    std::string name;
    bool online;
    std::string update_available;
    std::string version;
  };
  const Row rows[] = {
      {"alpha", false, "0.0.12", "0.0.11"},  // 121 s since last seen: offline
      {"bravo", true, "", "0.0.12"},         // live, whatever the row says; already on the offered version
      {"charlie", true, "0.0.12", "0.0.13"}, // only inequality counts
      {"delta", true, "0.0.12", ""},         // exactly 120 s: still online; no version
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    const Json& item = list.body[i];
    EXPECT_EQ(item["name"], rows[i].name);
    EXPECT_EQ(item["online"], rows[i].online);
    EXPECT_EQ(item["updateAvailable"], rows[i].update_available);
    EXPECT_EQ(item["version"], rows[i].version);
  }
  // Charlie was stored without os and time; both must arrive as null and not as "" or a zero time.
  EXPECT_TRUE(list.body[2]["os"].is_null());
  EXPECT_TRUE(list.body[2]["lastSeenAt"].is_null());
}

// The update server's request count shows when a listing started a check, and the clock is moved
// to just before and just after the limit.
TEST_F(AgentsAdminTest, ListingChecksForAReleaseOnlyWhenNoneIsKnownOrTheCheckIsStale) {
  AddAgent("u-1", "one");
  auto offered = [&] { return Api("GET", "/agents").body.at(0).at("updateAvailable"); };
  auto checks = [&] { return updates_.RequestCount(); };

  // No release known and the update server failing: every listing checks.
  releases_.SetManifestURL(updates_.URL("/status/503"));
  // Each of the two listings asks the server, because a failed check leaves no release known and
  // its age does not matter then.
  EXPECT_EQ(offered(), "");
  EXPECT_EQ(offered(), "");
  EXPECT_EQ(checks(), 2u);

  releases_.SetManifestURL(updates_.URL("/latest.json"));
  EXPECT_EQ(offered(), "0.0.12");
  EXPECT_EQ(checks(), 3u);
  // Exactly 300 s after the last check is not yet over five minutes, so the count stays at 3.
  clock_.Advance(300s);
  EXPECT_EQ(offered(), "0.0.12");
  EXPECT_EQ(checks(), 3u);
  // Now 301 s have passed, and the next listing checks again, this time against a failing address.
  clock_.Advance(1s);
  releases_.SetManifestURL(updates_.URL("/status/500"));
  EXPECT_EQ(offered(), "0.0.12");  // the failed check keeps the known release...
  EXPECT_EQ(checks(), 4u);
  // Counted from the failed check, 299 s is within the limit. Counted from the last good one it
  // would be 600 s and would start a fifth request.
  clock_.Advance(299s);
  EXPECT_EQ(offered(), "0.0.12");  // ...and counts as the last check
  EXPECT_EQ(checks(), 4u);
}

// The slow answer keeps the first check open for 1.5 s, long enough for the other listings to
// arrive and join it.
TEST_F(AgentsAdminTest, ConcurrentListingsShareOneCheck) {
  AddAgent("u-1", "one");
  releases_.SetManifestURL(updates_.URL("/slow?ms=1500"));  // answers "slow": no release becomes known
  std::vector<std::future<int>> listings;
  for (int i = 0; i < 10; ++i) {
    // launch::async forces a thread for each call; a deferred call would run at get(), one after
    // another, and nothing would overlap.
    listings.push_back(std::async(std::launch::async, [&] { return Api("GET", "/agents").status; }));
  }
  // A check that brings no release must not fail the listing, so 200 is expected from each.
  for (auto& l : listings) EXPECT_EQ(l.get(), 200);
  EXPECT_EQ(updates_.RequestCount("/slow"), 1u);
}

TEST_F(AgentsAdminTest, ListFailureAnswersTheStoreError) {
  // Dropping the table makes the query itself fail, after the release check has passed.
  ASSERT_TRUE(store_.pool().Exec("DROP TABLE agents"));
  auto list = Api("GET", "/agents");
  EXPECT_EQ(list.status, 500);
  EXPECT_EQ(list.body["message"], "Failed to list agents");
  ASSERT_EQ(list.body["details"].size(), 1u);
  // The exact wording is the database's, so the test asks just that the table's name appears in
  // it.
  EXPECT_NE(list.body["details"][0].get<std::string>().find("agents"), std::string::npos) << list.body;
}

TEST_F(AgentsAdminTest, GetAnswersOneAgentInFull) {
  const base::Time now = clock_.Now();
  AddAgent("u-1", "one", [&](auto& a) {
    a.ApprovedByUserID = 7;
    a.ApprovedAt = now - 1h;
    a.LastSeenAt = now;  // recently seen: still no online state here
    a.MetadataJSON = Json{{"os", "linux"}};
  });
  AddAgent("u-2", "two");
  Connect("u-2");
  struct Case {
    std::string target;
    int status;
    Json body;
  };
  // The first target decodes to " u-1 " and finds u-1, which proves the trimming. The last decodes
  // to a single blank, which trims to nothing and is refused as a missing uuid.
  const Case cases[] = {
      {"/agents/%20u-1%20", 200,
       Json{{"approvedAt", base::FormatRFC3339(now - 1h)},
            {"approvedBy", 7},
            {"arch", nullptr},
            {"lastSeenAt", base::FormatRFC3339(now)},
            {"lastSeenIp", nullptr},
            {"metadataJson", {{"os", "linux"}}},
            {"name", "one"},
            {"os", nullptr},
            {"osType", nullptr},
            {"osVersion", nullptr},
            {"publicKey", "key"},
            {"runningUser", nullptr},
            {"status", "active"},
            {"uuid", "u-1"},
            {"version", ""}}},
      {"/agents/u-3", 404, Error("NotFound", "agent not found")},
      {"/agents/%20", 400, Error("BadRequest", "missing uuid")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Asked as a plain user, like the listing.
    auto got = Api("GET", c.target, /*admin=*/false);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
  }
  // u-2 is connected, and still the answer has no online field: the route reads the row and not
  // the registry.
  auto live = Api("GET", "/agents/u-2");
  EXPECT_FALSE(live.body.contains("online"));
  EXPECT_TRUE(live.body["approvedBy"].is_null());
  EXPECT_TRUE(live.body["metadataJson"].is_null());
}

// The agent exists and is connected, so without the administrator check each of these calls would
// take effect.
TEST_F(AgentsAdminTest, ChangingRoutesNeedAnAdministrator) {
  AddAgent("u-1", "one");
  // The fake would reply "ok" to a command, so an empty Sent() below shows that none was sent, not
  // that the agent stayed silent.
  auto conn = Connect("u-1", "ok");
  for (auto [method, target] : {std::pair{"DELETE", "/agents/u-1"}, {"POST", "/agents/u-1/update"},
                                {"POST", "/agents/u-1/restart"}}) {
    SCOPED_TRACE(target);
    auto got = Api(method, target, /*admin=*/false);
    EXPECT_EQ(got.status, 401);
    EXPECT_EQ(got.body, Error("Unauthenticated", "Invalid credentials"));
  }
  EXPECT_TRUE(conn->Sent().empty());
  EXPECT_TRUE(AgentExists("u-1"));
  EXPECT_TRUE(Activity().empty());
}

// Each case fixes the answer, the activity rows and the log line together. A send that fails has
// written both records already; a refusal has written neither.
TEST_F(AgentsAdminTest, UpdateAndRestartSendTheirCommand) {
  struct Case {
    std::string name;
    std::string verb;                       // "update" or "restart"
    bool release_known = true;
    bool connected = true;
    std::optional<std::string> reply_type;  // none: the agent never answers
    bool closed = false;                    // the connection ended before the send
    int status;
    Json body;
    std::vector<std::string> activity;      // rows written
    std::string log;                        // a line that must be logged; empty: no such record
  };
  // The parts are the user's ID, the action, the details and the client's address.
  const std::string update_row = "7|Agent Update Initiated|Updated agent u-1 to version 0.0.12|127.0.0.1";
  const std::string restart_row = "7|Agent Restart Initiated|Restarted agent u-1|127.0.0.1";
  const std::string update_log =
      "msg=\"Agent update initiated via UI\" component=agents op=update agentUuid=u-1 version=0.0.12 "
      "user=root@example.com";
  const std::string restart_log =
      "msg=\"Agent restart initiated via UI\" component=agents op=restart agentUuid=u-1 user=root@example.com";
  // The first two cases need no known release and must stay in front, because a release once
  // fetched remains known for the rest. The second shows that a restart does not depend on one.
  const std::vector<Case> cases = {
      {"update, no release known", "update", false, true, "ok", false, 400,
       Error("BadRequest", "no update available"), {}, ""},
      {"restart", "restart", false, true, "agent.restart.ok", false, 200, Json{{"status", "restart initiated"}},
       {restart_row}, restart_log},
      {"update", "update", true, true, "agent.update.ok", false, 200, Json{{"status", "update initiated"}},
       {update_row}, update_log},
      {"update, any reply type", "update", true, true, "sql.error", false, 200,
       Json{{"status", "update initiated"}}, {update_row}, update_log},
      {"update, not online", "update", true, false, {}, false, 404, Error("NotFound", "agent not online"), {}, ""},
      {"update, no reply", "update", true, true, {}, false, 500,
       Error("Internal", "failed to send update command to agent", Json::array({"context deadline exceeded"})),
       {update_row}, update_log},
      {"update, connection gone", "update", true, true, "ok", true, 500,
       Error("Internal", "failed to send update command to agent", Json::array({"agent connection closed"})),
       {update_row}, update_log},
      {"restart, not online", "restart", true, false, {}, false, 404, Error("NotFound", "agent not online"), {}, ""},
      {"restart, no reply", "restart", true, true, {}, false, 500,
       Error("Internal", "failed to send restart command to agent", Json::array({"context deadline exceeded"})),
       {restart_row}, restart_log},
  };
  AddAgent("u-1", "one", [](auto& a) { a.Version = "0.0.12"; });  // the offered version is sent all the same
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases without a known release come first.
    if (c.release_known && !releases_.AvailableVersion()) {
      ASSERT_TRUE(releases_.CheckForUpdates("0.0.38"));
    }
    std::shared_ptr<FakeConn> conn;
    if (c.connected) conn = Connect("u-1", c.reply_type);
    // Closed but still registered, so the handler finds the connection and fails at the send: 500,
    // not the 404 of an agent that is offline.
    if (c.closed) conn->Close();
    // Activity grows over the cases, so just the rows added after this point are compared.
    const auto activity_before = Activity().size();
    log::CaptureLog logged(log::Level::kInfo);

    auto got = Api("POST", "/agents/u-1/" + c.verb);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    auto activity = Activity();
    EXPECT_EQ(std::vector<std::string>(activity.begin() + activity_before, activity.end()), c.activity);
    if (c.log.empty()) {
      EXPECT_FALSE(logged.Contains("initiated via UI"));
    } else {
      EXPECT_TRUE(logged.Contains(c.log)) << ::testing::PrintToString(logged.lines());
    }
    // No activity row expected means that the request was refused before the send, so the agent
    // must have received nothing.
    if (conn && c.activity.empty()) {
      EXPECT_TRUE(conn->Sent().empty());
    }
    // A closed connection is left out, as its send failed and there is no delivered command to
    // look at.
    if (conn && !c.closed && !c.activity.empty()) {
      auto sent = conn->Sent();
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent[0].type, "agent." + c.verb);
      const base::OrderedJson payload =
          c.verb == "update" ? base::OrderedJson{{"version", "0.0.12"}} : base::OrderedJson(nullptr);
      EXPECT_EQ(sent[0].payload, payload);
      // A reply given up on is cancelled with the request's id.
      if (!c.reply_type) {
        // The command and its cancellation, in that order.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].type, "sql.cancel");
        EXPECT_EQ(sent[1].id, sent[0].id);
      }
    }
    // Lets the next case start without a connection, which the "not online" cases depend on.
    Registry().Unregister("u-1");
  }
  // The blank uuid is refused before the release and the connection are looked at.
  EXPECT_EQ(Api("POST", "/agents/%20/update").body, Error("BadRequest", "missing uuid"));
  EXPECT_EQ(Api("POST", "/agents/%20/restart").body, Error("BadRequest", "missing uuid"));
}


// Each case starts from an emptied store with the agent u-1 and a second one, u-2, whose own
// binding must come through untouched.
TEST_F(AgentsAdminTest, DeleteRefusesPreviewsOrUnbindsAndDeletes) {
  struct Case {
    std::string name;
    std::vector<std::string> bound;  // kinds bound to the agent, in creation order
    std::string query;
    int status;
    // A function, because the expected body holds connection IDs that exist only once the rows
    // have been created.
    std::function<Json(const std::vector<std::int64_t>& ids)> body;
    bool deleted;
    std::vector<std::string> bindings_after;  // "-" for unbound
  };
  // Reads three IDs, so it may be used just in cases that bind all of three.
  auto refs = [](const std::vector<std::int64_t>& ids) {
    return Json::array({{{"id", ids[0]}, {"name", "db-a"}, {"type", "database"}},
                        {{"id", ids[1]}, {"name", "db-b"}, {"type", "database"}},
                        {{"id", ids[2]}, {"name", "sh"}, {"type", "shell"}}});
  };
  // acked and wasOnline are fixed to false, since no agent is connected in this test.
  auto deleted = [](int removed) {
    return [removed](const auto&) {
      return Json{{"acked", false}, {"agentUuid", "u-1"}, {"deleted", true}, {"removedMappings", removed},
                  {"wasOnline", false}};
    };
  };
  const std::vector<std::string> three = {"database", "database", "shell"};
  const std::vector<std::string> still_bound = {"database:db-a=u-1", "database:db-b=u-1", "shell:sh=u-1",
                                                "database:other=u-2"};
  // Preview is tried together with removeMappings and must win. The flags are also tried as TRUE,
  // True and 1: the first two count, while 1 leaves a preview a real delete and removeMappings a
  // refusal.
  const std::vector<Case> cases = {
      {"preview TRUE", three, "?preview=TRUE", 200,
       [&](const auto& ids) { return Json{{"agentUuid", "u-1"}, {"connections", refs(ids)}, {"inUseCount", 3}}; },
       false, still_bound},
      {"preview, nothing bound", {}, "?preview=true&removeMappings=true", 200,
       [](const auto&) { return Json{{"agentUuid", "u-1"}, {"connections", nullptr}, {"inUseCount", 0}}; }, false,
       {"database:other=u-2"}},
      {"in use", three, "", 400,
       [&](const auto& ids) {
         return Error("BadRequest", "agent is in use by connections", Json::array({{{"connections", refs(ids)}}}));
       },
       false, still_bound},
      {"removeMappings other than true", three, "?removeMappings=1", 400,
       [&](const auto& ids) {
         return Error("BadRequest", "agent is in use by connections", Json::array({{{"connections", refs(ids)}}}));
       },
       false, still_bound},
      {"removeMappings", three, "?removeMappings=True", 200, deleted(3), true,
       {"database:db-a=-", "database:db-b=-", "shell:sh=-", "database:other=u-2"}},
      {"nothing bound", {}, "", 200, deleted(0), true, {"database:other=u-2"}},
      {"preview 1 is no preview", {}, "?preview=1", 200, deleted(0), true, {"database:other=u-2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases delete or unbind the same agent, so each needs fresh rows and empty recordings.
    Reset();
    AddAgent("u-1", "one");
    AddAgent("u-2", "two");
    Bind("database", "other", "u-2");
    std::vector<std::int64_t> ids;
    const char* names[] = {"db-a", "db-b", "sh"};
    // Names are taken by position, so a case may bind at most three connections, in the order
    // database, database, shell.
    for (std::size_t i = 0; i < c.bound.size(); ++i) ids.push_back(Bind(c.bound[i], names[i], "u-1"));

    auto got = Api("DELETE", "/agents/u-1" + c.query);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body(ids));
    EXPECT_EQ(AgentExists("u-1"), !c.deleted);
    EXPECT_TRUE(AgentExists("u-2"));
    auto bindings = Bindings();
    // Both sides are sorted, as the rows come back without a set order.
    std::sort(bindings.begin(), bindings.end());
    auto expected = c.bindings_after;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(bindings, expected);
    if (c.deleted) {
      // Just a completed delete sends an event and records activity; previews and refusals must
      // leave both empty.
      ASSERT_EQ(Events().size(), 1u);
      EXPECT_EQ(Events()[0].name, "agent_deleted");
      EXPECT_EQ(Events()[0].payload, (Json{{"acked", false}, {"uuid", "u-1"}, {"wasOnline", false}}));
      EXPECT_EQ(Activity(), std::vector<std::string>{"7|Deleted agent|Agent: one (u-1)|127.0.0.1"});
    } else {
      EXPECT_TRUE(Events().empty());
      EXPECT_TRUE(Activity().empty());
    }
  }
}

// A preview with a count of 0 gives no permission: the delete reads the bindings again in its own
// transaction and finds the one added in between.
TEST_F(AgentsAdminTest, DeleteRereadsTheBindingsWhenItDeletes) {
  AddAgent("u-1", "one");
  EXPECT_EQ(Api("DELETE", "/agents/u-1?preview=true").body["inUseCount"], 0);
  const auto id = Bind("webtask", "late", "u-1");  // bound after the administrator looked
  auto refused = Api("DELETE", "/agents/u-1");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["details"],
            Json::array({{{"connections", Json::array({{{"id", id}, {"name", "late"}, {"type", "webtask"}}})}}}));
  EXPECT_TRUE(AgentExists("u-1"));
  auto removed = Api("DELETE", "/agents/u-1?removeMappings=true");
  // The one web-task is unbound and counted. Its row remains, now without an agent, as the next
  // check shows.
  EXPECT_EQ(removed.body["removedMappings"], 1);
  EXPECT_EQ(Bindings(), std::vector<std::string>{"webtask:late=-"});
}

// The web-task table is read and unbound last, so the database and shell steps have already
// succeeded when the failure comes.
TEST_F(AgentsAdminTest, DeleteFailsWhenTheBindingsCannotBeRead) {
  AddAgent("u-1", "one");
  Bind("database", "db", "u-1");
  ASSERT_TRUE(store_.pool().Exec("DROP TABLE webtask_connections"));
  log::CaptureLog logged(log::Level::kInfo);
  // The three queries reach the broken table by different ways: the read inside the transaction,
  // the unbinding, and the preview's read outside it.
  for (const char* query : {"", "?removeMappings=true", "?preview=true"}) {
    SCOPED_TRACE(query);
    auto got = Api("DELETE", std::string("/agents/u-1") + query);
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, Error("Internal", "database error"));
  }
  EXPECT_TRUE(logged.Contains("msg=\"agent delete: tx\" component=agents op=delete id=u-1 error="));
  EXPECT_TRUE(AgentExists("u-1"));
  auto& q = store_.q();
  // With removeMappings this binding was cleared inside the transaction, so its presence proves
  // the rollback.
  EXPECT_EQ(q.DbConnection.Find().value().at(0).AgentUUID, std::optional<std::string>("u-1"));  // rolled back
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(Activity().empty());
}

// The delete has succeeded in the store before the agent is told, so the answer is 200 and the
// socket is closed in each case, whatever the agent says.
TEST_F(AgentsAdminTest, DeleteTellsAConnectedAgentAndDropsIt) {
  struct Case {
    std::string name;
    std::optional<std::string> reply_type;  // none: no answer within the limit
    bool acked;
    bool warned;
  };
  // acked and warned are separate: a wrong reply is neither acknowledged nor warned about, while
  // silence is not acknowledged and also logs a warning.
  const Case cases[] = {
      {"acknowledged", "agent.deleted.ack", true, false},
      {"another reply", "agent.deleted.nope", false, false},
      {"no answer", {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    AddAgent("u-1", "one");
    auto conn = Connect("u-1", c.reply_type);
    log::CaptureLog logged(log::Level::kInfo);

    auto got = Api("DELETE", "/agents/u-1");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, (Json{{"acked", c.acked},
                              {"agentUuid", "u-1"},
                              {"deleted", true},
                              {"removedMappings", 0},
                              {"wasOnline", true}}));
    ASSERT_FALSE(conn->Sent().empty());
    // The notice is the first message sent. A copy is taken, as Sent() may return a temporary.
    const auto notice = conn->Sent()[0];
    EXPECT_EQ(notice.type, "agent.deleted");
    EXPECT_EQ(notice.payload["reason"], "deleted via admin");
    // Just the format of the time is checked, not its value.
    EXPECT_TRUE(base::ParseRFC3339(notice.payload["when"].get<std::string>())) << notice.payload;
    EXPECT_TRUE(conn->closed());
    EXPECT_EQ(Registry().Get("u-1"), nullptr);
    EXPECT_EQ(logged.Contains("msg=\"agent delete notify: ack timeout or error\" component=agents op=delete id=u-1 "
                              "error="),
              c.warned)
        << ::testing::PrintToString(logged.lines());
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Events()[0].payload, (Json{{"acked", c.acked}, {"uuid", "u-1"}, {"wasOnline", true}}));
  }
}

// The blank uuid is refused before the store is read, the unknown one after; neither may send an
// event.
TEST_F(AgentsAdminTest, DeleteOfAnUnknownOrBlankAgent) {
  EXPECT_EQ(Api("DELETE", "/agents/u-9").body, Error("NotFound", "agent not found"));
  EXPECT_EQ(Api("DELETE", "/agents/%20%20").body, Error("BadRequest", "missing uuid"));
  EXPECT_TRUE(Events().empty());
}

}  // namespace
}  // namespace orvalis::agentsapi
