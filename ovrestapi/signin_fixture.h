/*
 * Builds a complete running server inside one object, so that tests can send real requests over
 * both listeners and look at what was recorded. The constructor sets process-wide state and calls
 * Build, which creates the parts in order of dependence and starts the listeners. Helpers then
 * create accounts, sign in and carry the session cookie to later requests. Callbacks from the
 * server append to lists guarded by one mutex.
 */
#pragma once
// For tests: a server on free loopback ports (plain and TLS) with the real
// sign-in wired in, on a scratch store, with a fake clock, a captured
// activity log and notices, and a few probe routes:
//   GET /whoami (the current user as JSON), PUT /jobs/1, GET /admin-only.

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/db/db_testing.h"
#include "internal/ovsettings/ovsettings.h"
#include "internal/ovuser/ovuser.h"
#include "internal/secret/secret.h"
#include "internal/testutil/testutil.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "ovrestapi/signin.h"
#include "restframe/restresponse/restresponse.h"
#include "restframe/testclient.h"
#include "internal/base/text.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvalis::ovrestapi::signin_testing {

using restframe::ClientRequest;
using restframe::ClientResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A fixed moment, so times taken from the fake clock are the same in every run.
inline const base::Time kStart = base::Time(std::chrono::seconds(1'800'000'000));

// The master key, the settings and the activity recorder are shared by the whole process, so two
// of these must not be alive at once: the second would replace the first one's recorder, and
// whichever ends first would clear the state of both.
class SignInServer {
 public:
  // Adds route groups (and listener settings) of the test's own.
  using WireFunc = std::function<void(SignInServer&, ServerDeps&)>;

  explicit SignInServer(std::string signingKey = std::string(64, 'a'), WireFunc wire_routes = {})
      : clock(kStart), wire(std::move(wire_routes)) {
    secret::Setup("sign-in test master key");
    ovsettings::ResetForTesting();
    // Each entry is "id|action|details|ip|user agent", the form tests compare with.
    apiutil::SetActivityRecorder([this](std::int64_t id, const std::string& action, const std::string& details,
                                        const std::string& ip, const std::string& ua) -> base::Status {
      std::lock_guard lock(mu);
      activity.push_back(std::to_string(id) + "|" + action + "|" + details + "|" + ip + "|" + ua);
      return base::Ok();
    });
    Build(std::move(signingKey));
  }
  ~SignInServer() {
    // The server stops before anything else goes. The mutex and the lists are declared after
    // `api`, so they are destroyed before it, and a request still running would use them too late.
    if (api) api->ShutdownServer();
    // The recorder captures `this` and would outlive the object if left in place.
    apiutil::SetActivityRecorder(nullptr);
    ovsettings::ResetForTesting();
    secret::Reset();
  }

  // Everything on top of the store: registry, sign-in, routes, listeners.
  void Build(std::string signingKey) {
    // A second call acts as a restart, if wanted with another signing key: the store, clock, ports
    // and recorded lists stay. The old server goes first because it was built on the frame and
    // broker that are replaced next.
    if (api) api->ShutdownServer();
    api.reset();
    frame = std::make_unique<restframe::HttpFrame>();
    broker = std::make_unique<ssebroker::Broker>();
    registry = std::make_unique<authkeys::Registry>(authkeys::Options{.q = &store.q(), .broker = broker.get()});
    // Reads the session keys back from the store, which matters when Build runs again over a store
    // already in use.
    EXPECT_TRUE(registry->LoadAuthKeys());
    auth = std::make_unique<Auth>(AuthDeps{.q = &store.q(),
                                           .registry = registry.get(),
                                           .signingKey = std::move(signingKey),
                                           .clock = &clock,
                                           .allowedOrigins = {"https://allowed.example"},
                                           .serverURL = [this] { return serverURL; }});
    codes = std::make_unique<AdminCodes>(AdminCodeDeps{
        .auth = auth.get(),
        .registry = registry.get(),
        .clock = &clock,
        .activity =
            [this](std::int64_t id, const std::string& action, const std::string& details) {
              std::lock_guard lock(mu);
              // This callback gets no address or user agent; the two bars at the end keep the same
              // five fields, as in "7|action|details||".
              activity.push_back(std::to_string(id) + "|" + action + "|" + details + "||");
            },
        .notify =
            [this](const std::string& category, const std::string& severity, const std::string& subject,
                   const base::Json& data) {
              std::lock_guard lock(mu);
              notices.push_back(category + "|" + severity + "|" + subject + "|" + base::DumpJson(data));
            }});
    init = std::make_unique<Initializer>(InitializeDeps{.auth = auth.get(),
                                                        .q = &store.q(),
                                                        .updateServerStatus = [this] { ++status_updates; },
                                                        .restartListeners = [this] { ++restarts; }});
    // The parts are passed as plain pointers and references, while the unique_ptr members keep
    // ownership, so they have to stay in place as long as `api` runs.
    ServerDeps deps;
    deps.DataDir = dir.path();
    deps.listenHost = "127.0.0.1";
    // Reads the port members at each call, not once.
    deps.settings = [this] {
      ListenerSettings s;
      s.HTTPEnabled = true;
      s.HTTPPort = http_port;
      s.HTTPSPort = https_port;
      s.AgentEnabled = false;
      s.HTTPSMode = "selfsigned";
      return s;
    };
    deps.serverStatus = [] { return std::string("active"); };
    WireSignIn(deps, *auth, *codes, *init);
    deps.routes.jobsRouter = [](router::Router& r) {
      r.GET("/whoami", {[](router::RequestContext& c) {
        const auto* u = apiutil::CurrentUser(c);
        restresponse::RestSuccess(c, db::models::ToJson(*u));
      }});
      r.PUT("/jobs/1", {[](router::RequestContext& c) { c.response().status = 204; }});
      r.GET("/admin-only", {apiutil::adminFunc([](router::RequestContext& c) { c.response().status = 204; })});
      r.GET("/sse-probe", {[](router::RequestContext& c) { c.response().status = 204; }});
    };
    // Runs after the defaults are set and before deps is moved away, so a test can replace any of
    // them, listener settings included.
    if (wire) wire(*this, deps);
    api = std::make_unique<ApiServer>(*frame, *broker, std::move(deps));
    EXPECT_TRUE(api->Start());
  }

  db::models::OvUser User(std::string email, std::string password, bool admin = false) {
    db::models::OvUser u;
    u.Email = std::move(email);
    u.Name = "Test User";
    u.Password = std::move(password);
    u.Admin = admin;
    EXPECT_TRUE(ovuser::Save(u, store.q()));
    return u;
  }

  std::uint16_t Port(bool tls) const { return tls ? https_port : http_port; }
  // Fails only when no response came back; a refusal by the server is a successful result with its
  // status.
  base::Result<ClientResponse> Send(bool tls, ClientRequest req) { return restframe::Fetch(Port(tls), tls, req); }

  // The cookie value a response set (empty when none), of either form.
  static std::string SetCookie(const ClientResponse& res, bool tls) {
    std::string want = std::string(tls ? kAuthCookie : kPlainAuthCookie) + "=";
    for (const auto& [name, value] : res.headers) {
      // A cookie with Max-Age=0 is being deleted, so it does not count as set. The name must match
      // the listener: TLS and plain HTTP use different cookie names.
      if (base::ToLower(name) == "set-cookie" && value.starts_with(want) && value.find("Max-Age=0") == std::string::npos) {
        // For "name=abc; Path=/" the prefix is 5 long and the semicolon is at 8, so 3 characters,
        // "abc", are taken. Without a semicolon the count is huge and substr stops at the end.
        return value.substr(want.size(), value.find(';') - want.size());
      }
    }
    return {};
  }
  // Whole header values, deletions included, for tests that look at the attributes.
  static std::vector<std::string> SetCookies(const ClientResponse& res) {
    std::vector<std::string> out;
    for (const auto& [name, value] : res.headers) {
      if (base::ToLower(name) == "set-cookie") out.push_back(value);
    }
    return out;
  }
  static Headers CookieHeader(const std::string& token, bool tls) {
    return {{"Cookie", std::string(tls ? kAuthCookie : kPlainAuthCookie) + "=" + token}};
  }

  base::Result<ClientResponse> Login(bool tls, const std::string& email, const std::string& password,
                                     Headers extra = {}) {
    ClientRequest req{.method = "POST", .target = "/auth/login", .headers = std::move(extra),
                      .body = base::DumpJson(base::Json{{"email", email}, {"password", password}})};
    // Added after the caller's headers, so a Content-Type in `extra` would be sent twice.
    req.headers.emplace_back("Content-Type", "application/json");
    return Send(tls, req);
  }
  // A session token for the account, through the real sign-in.
  std::string Token(bool tls, const std::string& email, const std::string& password) {
    // A failed sign-in marks the test as failed but does not stop it; the caller then usually goes
    // on with an empty token.
    auto res = Login(tls, email, password);
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : res.error().message());
    return res ? SetCookie(*res, tls) : std::string();
  }
  int Get(bool tls, const std::string& target, const std::string& token) {
    auto res = Send(tls, {.target = target, .headers = CookieHeader(token, tls)});
    // -1 is no HTTP status, so a failed connection cannot pass for an answer.
    return res ? res->status : -1;
  }
  // Returns a copy made under the lock, since requests may be adding entries meanwhile.
  std::vector<std::string> Activity() {
    std::lock_guard lock(mu);
    return activity;
  }

  testutil::TempDir dir;
  db::testing::ScratchStore store;
  base::FakeClock clock;
  WireFunc wire;
  // Sign-in reads this through a function, so a value set after Build is seen as well.
  std::string serverURL;
  // Chosen once per object, so both ports stay the same when Build runs again.
  std::uint16_t http_port = testutil::FreePort();
  std::uint16_t https_port = testutil::FreePort();
  std::unique_ptr<restframe::HttpFrame> frame;
  std::unique_ptr<ssebroker::Broker> broker;
  std::unique_ptr<authkeys::Registry> registry;
  std::unique_ptr<Auth> auth;
  std::unique_ptr<AdminCodes> codes;
  std::unique_ptr<Initializer> init;
  std::unique_ptr<ApiServer> api;
  std::atomic<int> status_updates{0};
  std::atomic<int> restarts{0};
  // Guards `activity` and `notices`. There is no copying accessor for `notices`, so a test reading
  // it while requests run has to take the lock itself.
  std::mutex mu;
  std::vector<std::string> activity;
  std::vector<std::string> notices;
};

}  // namespace orvalis::ovrestapi::signin_testing
