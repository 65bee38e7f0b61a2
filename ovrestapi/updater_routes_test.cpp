/*
 * Drives the updater routes through the sign-in server, with the update server, clock, agents and
 * installer under the test's control. Each test gets a new fixture, so no manifest is held when it
 * starts. The fake clock decides when the held manifest is stale, and the request counts of the
 * update server show whether it was asked. Work that the routes do in threads of their own is
 * awaited by polling with an upper limit, as the answer does not wait for it.
 */
#include "ovrestapi/updater_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/agentmux/fake_conn.h"
#include "internal/base/time_text.h"
#include "internal/log/log_capture.h"
#include "internal/webtaskrun/testserver.h"
#include "internal/testagent/agent_key.h"
#include "ovrestapi/agentsapi/agentsapi.h"
#include "ovrestapi/signin_fixture.h"

namespace orvalis::ovrestapi {
namespace {

using namespace std::chrono_literals;
using ::orvalis::ovrestapi::signin_testing::SignInServer;
using ::testing::HasSubstr;
using webtaskrun::TestServer;

// The program runs as 0.0.38, so server 0.0.39 counts as newer; agent version 0.0.12 is the one
// the held manifest names in the download test.
constexpr const char* kManifest = R"({"server": {"version": "0.0.39"}, "orvalis-agent": {"version": "0.0.12"}})";

// The updater routes on the sign-in server, with a real updater against a
// loopback https update server on the server's fake clock; the
// installation is a recording fake.
class UpdaterRoutesTest : public ::testing::Test {
 protected:
  // The members are built in declaration order: releases takes its addresses from update_server
  // and its clock from s_clock, and the route setup handed to s refers to releases and agents, so
  // all of these are declared before s. They are also destroyed after it.
  UpdaterRoutesTest()
      : releases([this] {
          updater::Releases::Options o;
          o.clock = &s_clock;
          o.http = updater::NewUpdateRunner(webtaskrun::TestCert().cert_pem);
          o.manifest_url = update_server.URL("/latest.json");
          o.versions_url = update_server.URL("/versions.json");
          o.version = "0.0.38";
          return o;
        }()),
        s(std::string(64, 'a'), [this](SignInServer& srv, ServerDeps& deps) {
          deps.routes.updaterRouter = [this, &srv](router::Router& r) {
            UpdaterRoutesEnv env;
            env.releases = &releases;
            env.version = "0.0.38";
            env.applyUpdate = [this](std::shared_ptr<const updater::VersionManifest> m) -> base::Status {
              // applied_version is written before the atomic counter goes up, so a test that has
              // seen applied at 1 can read it from its own thread.
              applied_version = m ? m->server.version : "none";
              ++applied;
              if (fail_apply) return base::Fail("verification failed");
              return base::Ok();
            };
            env.agents = &agents;
            env.q = &srv.store.q();
            env.agentRequestLimit = 300ms;
            env.dataDir = srv.dir.path();
            env.ensureAgentBinaryCached = [this, &srv](const updater::VersionManifest& m,
                                                        const std::string& platform) -> base::Result<std::string> {
              fills.push_back(m.agent.version + "/" + platform);
              if (platform == "solaris-sparc") {
                return base::Fail("no agent binary available for platform " + platform);
              }
              // Outside updates/agent, so a filled file is never found by the route's cache lookup
              // and a later request for the platform asks for a fill again.
              std::string path = srv.dir.Join("filled-" + platform);
              std::ofstream(path) << "AGENT " << m.agent.version;
              return path;
            };
            updaterRouter(r, std::move(env));
          };
          deps.routes.agentUpdaterRouter = [&srv](router::Router& r) {
            agentUpdaterRouter(r, agentsapi::AgentAuthMiddleware(agentsapi::AgentsEnv{.q = &srv.store.q()}));
          };
        }) {
    update_server.SetDocument("/latest.json", kManifest);
    // The first account made, hence id 1 in the activity rows; the third argument makes it an
    // administrator, which ann is not.
    s.User("root@example.com", "root-password", true);
    s.User("ann@example.com", "ann-password");
    root = s.Token(false, "root@example.com", "root-password");
  }

  // Sends over the plain listener with the session cookie. A failed exchange is reported and gives
  // an empty response, so the checks that follow fail rather than crash.
  restframe::ClientResponse Call(std::string method, std::string target, const std::string& token) {
    auto res = s.Send(false, {.method = std::move(method), .target = std::move(target),
                              .headers = SignInServer::CookieHeader(token, false)});
    EXPECT_TRUE(res) << res.error().message();
    return res ? *res : restframe::ClientResponse{};
  }
  base::Json Status() {
    auto res = Call("GET", "/settings/updater/status", root);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.Header("Cache-Control"), "no-store, no-cache, must-revalidate");
    EXPECT_EQ(res.Header("Pragma"), "no-cache");
    EXPECT_EQ(res.Header("Expires"), "0");
    return base::Json::parse(res.body);
  }

  TestServer update_server{TestServer::Scheme::kHttps};
  base::FakeClock s_clock{base::Time(std::chrono::seconds(1'800'000'000))};
  updater::Releases releases;
  agentmux::Manager agents;
  std::vector<std::string> fills;
  std::atomic<int> applied{0};
  std::string applied_version;
  bool fail_apply = false;
  SignInServer s;
  std::string root;
};

TEST_F(UpdaterRoutesTest, StatusChecksOnlyWhenTheManifestIsStale) {
  auto st = Status();
  // Nothing is held yet, so the first request has to fetch the manifest.
  EXPECT_EQ(update_server.RequestCount("/latest.json"), 1u);
  EXPECT_EQ(st["currentVersion"], "0.0.38");
  EXPECT_EQ(st["availableVersion"]["server"]["version"], "0.0.39");
  EXPECT_EQ(st["availableVersion"]["orvalis-agent"]["version"], "0.0.12");
  EXPECT_EQ(st["lastCheckTime"], base::FormatRFC3339Local(s_clock.Now()));
  EXPECT_EQ(st["enabled"], true);
  EXPECT_EQ(st["mode"], "notify");
  EXPECT_EQ(st["agentWindowStart"], "");

  // One minute after the check the manifest still counts as fresh; six more make it seven minutes
  // old, and the next request fetches again.
  s_clock.Advance(60s);
  Status();
  EXPECT_EQ(update_server.RequestCount("/latest.json"), 1u);
  s_clock.Advance(6min);
  Status();
  EXPECT_EQ(update_server.RequestCount("/latest.json"), 2u);

  // Unreachable: the previous manifest, and the check time moved.
  releases.SetManifestURL("https://127.0.0.1:" + std::to_string(testutil::FreePort()) + "/latest.json");
  // Six minutes on it is stale once more, so a check is tried and fails. The answer is still 200
  // with 0.0.39, as Status() asserts.
  s_clock.Advance(6min);
  st = Status();
  EXPECT_EQ(st["availableVersion"]["server"]["version"], "0.0.39");
  EXPECT_EQ(st["lastCheckTime"], base::FormatRFC3339Local(s_clock.Now()));

  // Administrators only.
  std::string ann = s.Token(false, "ann@example.com", "ann-password");
  for (auto [method, target] : {std::pair{"GET", "/settings/updater/status"}, std::pair{"POST", "/settings/updater/check"},
                                std::pair{"POST", "/settings/updater/apply"}}) {
    EXPECT_EQ(Call(method, target, ann).status, 401) << target;
  }
}

TEST_F(UpdaterRoutesTest, CheckAndApply) {
  // Apply does not check by itself: with no status or check request before it there is no manifest
  // to install.
  auto none = Call("POST", "/settings/updater/apply", root);
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, R"({"code":"BadRequest","details":null,"message":"No update available to apply"})");
  EXPECT_EQ(applied, 0);

  auto checked = Call("POST", "/settings/updater/check", root);
  EXPECT_EQ(checked.status, 200);
  EXPECT_THAT(checked.body, ::testing::StartsWith(R"({"available":true,"manifest":{"server":{"version":"0.0.39")"));

  log::CaptureLog capture;
  fail_apply = true;
  auto res = Call("POST", "/settings/updater/apply", root);
  EXPECT_EQ(res.body, R"({"message":"Update initiated"})");
  // Waits up to a second, 100 times 10 ms, because the answer may come before the installer has
  // run.
  for (int i = 0; i < 100 && applied == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(applied_version, "0.0.39");
  // A second wait is needed, because the error is logged only after the installer has returned,
  // and applied already went up inside it.
  for (int i = 0; i < 100 && !capture.Contains("Failed to apply update via API"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(capture.Contains("msg=\"Failed to apply update via API\" error=\"verification failed\""));
  EXPECT_TRUE(capture.Contains("msg=\"Update initiated via UI\" version=0.0.39 user=root@example.com"));
  bool recorded = false;
  for (const auto& a : s.Activity()) recorded = recorded || a.starts_with("1|Server Update Initiated|Updated to version 0.0.39|");
  EXPECT_TRUE(recorded);

  // A check asked for by hand reports its failure as an error, whereas the status route answers a
  // failed check with the manifest it holds.
  update_server.SetDocument("/latest.json", "not json");
  auto failed = Call("POST", "/settings/updater/check", root);
  EXPECT_EQ(failed.status, 500);
  EXPECT_THAT(failed.body, HasSubstr(R"("message":"Error checking for updates")"));
}

TEST_F(UpdaterRoutesTest, AgentHookAsksOnlyOutdatedConnectedAgents) {
  struct Agent {
    std::string uuid;
    std::optional<std::string> version;  // nullopt: no row at all when `row` is false
    bool row = true;
  } fleet[] = {{"a-current", "0.0.12"}, {"b-older", "0.0.11"}, {"c-unknown", std::nullopt}, {"d-no-row", "0.0.1", false}};
  std::vector<std::shared_ptr<agentmux::FakeConn>> conns;
  for (const auto& a : fleet) {
    auto conn = std::make_shared<agentmux::FakeConn>(a.uuid);
    conn->SetResponder([](const agentmux::SentMessage&) { return agentmux::Reply{"agent.update", "{}"}; });
    agents.Register(conn);
    conns.push_back(conn);
    if (!a.row) continue;
    db::models::Agent row;
    row.UUID = a.uuid;
    row.Name = a.uuid;
    row.Status = "active";
    row.PublicKey = "key";
    row.Version = a.version;
    ASSERT_TRUE(s.store.q().Agent.Create(row));
  }
  // b-older and c-unknown are to be asked: 0.0.11 differs and an unset version counts as
  // different. a-current matches, and d-no-row is not found by the query, whatever its version.
  TriggerAgentUpdate("0.0.12");
  std::size_t sent = 0;
  for (int i = 0; i < 200 && sent < 2; ++i) {
    std::this_thread::sleep_for(10ms);
    sent = 0;
    for (auto& c : conns) sent += c->Sent().size();
  }
  // Leaves time for a message to an agent that should get none to turn up before the empty lists
  // are checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(conns[0]->Sent().empty());
  ASSERT_EQ(conns[1]->Sent().size(), 1u);
  EXPECT_EQ(conns[1]->Sent()[0].type, "agent.update");
  EXPECT_EQ(conns[1]->Sent()[0].payload.dump(), R"({"version":"0.0.12"})");
  EXPECT_EQ(conns[2]->Sent().size(), 1u);
  EXPECT_TRUE(conns[3]->Sent().empty());

  // An agent that never answers is given up after the limit, and logged.
  log::CaptureLog capture;
  // With no reply, the request to b-older runs into the 300 ms limit of the fixture, well within
  // the two seconds polled. 0.0.13 makes all three stored agents outdated, but the others still
  // answer.
  conns[1]->SetResponder([](const agentmux::SentMessage&) { return std::nullopt; });
  TriggerAgentUpdate("0.0.13");
  for (int i = 0; i < 200 && !capture.Contains("failed to trigger agent update"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(capture.Contains("msg=\"failed to trigger agent update\" id=b-older"));

  RecordActivityHook("Server Update Applied", "Updated to version 0.0.39");
  auto activity = s.Activity();
  EXPECT_EQ(activity.back(), "0|Server Update Applied|Updated to version 0.0.39||System");
}

TEST_F(UpdaterRoutesTest, AgentDownloadFromTheCacheOrTheRightManifest) {
  // 0.0.11 is only in this list, not in /latest.json, which lets the cases tell the two sources
  // apart.
  update_server.SetDocument("/versions.json",
                            R"({"server": [{"version": "0.0.39"}], "orvalis-agent": [{"version": "0.0.12"}, {"version": "0.0.11"}]})");
  testagent::AgentKey key;
  db::models::Agent row;
  row.UUID = "agent-1";
  row.Name = "probe";
  row.Status = "active";
  row.PublicKey = key.PublicKeyBase64();
  ASSERT_TRUE(s.store.q().Agent.Create(row));
  const std::string bearer = "Bearer " + key.Sign(testagent::AgentKey::Claims("agent-1", "probe"));
  auto get = [&](bool tls, const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Authorization", bearer);
    auto res = s.Send(tls, {.target = target, .headers = headers});
    EXPECT_TRUE(res) << res.error().message();
    return res ? *res : restframe::ClientResponse{};
  };
  const std::filesystem::path cached = std::filesystem::path(s.dir.path()) / "updates/agent/0.0.12/orvalis-agent-linux-amd64";
  std::filesystem::create_directories(cached.parent_path());
  std::ofstream(cached) << "AGENTBINARY";

  // A cached file: ranges and Last-Modified, and no word with the update server.
  auto res = get(true, "/agent/update/0.0.12/linux-amd64", {{"Range", "bytes=0-4"}});
  EXPECT_EQ(res.status, 206);
  EXPECT_EQ(res.body, "AGENT");
  EXPECT_FALSE(res.Header("Last-Modified").empty());
  EXPECT_EQ(update_server.RequestCount(), 0u);

  const std::string not_found = R"({"code":"NotFound","details":null,"message":"Agent binary not found for this version/platform"})";
  struct Case {
    std::string label, target;
    int status;
    std::string body;  // "=" prefix: exact; else a part of it
    std::string fill;  // the cache fill asked for, if any
  } cases[] = {
      {"dot-dot", "/agent/update/../linux-amd64", 404, "=" + not_found, ""},
      {"backslash", "/agent/update/0.0.12/linux%5Camd64", 404, "=" + not_found, ""},
      {"held", "/agent/update/0.0.12/linux-arm64", 200, "=AGENT 0.0.12", "0.0.12/linux-arm64"},
      {"listed", "/agent/update/0.0.11/linux-arm64", 200, "=AGENT 0.0.11", "0.0.11/linux-arm64"},
      {"unpublished", "/agent/update/0.0.99/linux-amd64", 404, "=" + not_found, ""},
      {"platform", "/agent/update/0.0.12/solaris-sparc", 500, "no agent binary available for platform solaris-sparc",
       "0.0.12/solaris-sparc"},
  };
  // The cases rely on it: "held" finds 0.0.12 in the manifest without the version list, while
  // "listed" and "unpublished" have to go to the list.
  Status();  // holds the 0.0.12 manifest
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Emptied for each case, so the comparison below sees this case's fills alone; an empty fill
    // means none may be asked for, which holds for the refused names and the unknown version.
    fills.clear();
    res = get(true, c.target);
    EXPECT_EQ(res.status, c.status);
    if (c.body.starts_with("=")) {
      EXPECT_EQ(res.body, c.body.substr(1));
    } else {
      EXPECT_THAT(res.body, HasSubstr(c.body));
    }
    EXPECT_EQ(fills, c.fill.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.fill});
  }

  // Over plain HTTP the token would travel in clear: nothing is served.
  res = get(false, "/agent/update/0.0.12/linux-amd64");
  // The file is cached and the token valid, so the 404 comes from the plain listener alone.
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "");
  // Without a token the agent check answers.
  auto anonymous = s.Send(true, {.target = "/agent/update/0.0.12/linux-amd64"});
  ASSERT_TRUE(anonymous);
  // 401 and not 404: over TLS the request gets as far as the token check, which stops it before
  // the file is served.
  EXPECT_EQ(anonymous->status, 401);
}

}  // namespace
}  // namespace orvalis::ovrestapi
