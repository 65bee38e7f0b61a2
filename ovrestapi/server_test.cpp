/*
 * Drives ApiServer over loopback sockets and judges it by its HTTP and TLS answers, the broker's
 * session list, the captured log and the files it leaves on disk. A fixture builds the ServerDeps
 * around a settings row that it owns; the server reads that row through a callback, so a test
 * edits the row and restarts the listeners to see the change. Tests replace route slots before
 * they construct the server, then call Start, fetch, and shut down. The listener table test is the
 * exception: it only computes and applies a configuration and never opens a port.
 */
#include "ovrestapi/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>


#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/log/log_capture.h"
#include "internal/testutil/testutil.h"
#include "restframe/restresponse/restresponse.h"
#include "restframe/testclient.h"
#include "restframe/tls_files.h"
#include "ssebroker/addressing.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvalis::ovrestapi {
namespace {

using restframe::Fetch;
using restframe::TestClient;
using testing::HasSubstr;


// Parses the first certificate in the PEM text and returns its subject in OpenSSL's one-line form.
// Text that does not parse gives a marker instead of a null dereference, so a substring check on
// it fails with a readable message.
std::string Subject(const std::string& pem) {
  // The memory BIO reads from the string's own buffer without copying it, so pem has to stay alive
  // until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return "<no certificate>";
  char buf[256];
  // Given a buffer, OpenSSL cuts the result to fit its 256 bytes and ends it with a NUL. The parts
  // are joined by slashes, as in "/O=a/CN=b", which is why callers look for one part and not the
  // whole subject.
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  X509_free(cert);
  return buf;
}

// A file that cannot be opened reads as an empty string, because an iterator on a failed stream
// equals the end iterator at once.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps only the permission bits: a regular file with st_mode 0100600 gives 0600. When stat fails,
// the zeroed struct gives 0, which matches neither of the modes expected below.
unsigned Mode(const std::string& path) {
  struct stat st{};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Pins how the row, the server status and the command line combine. An unset HTTP flag means on
// only while the status is "uninitialized"; row ports 0 and -3 fall back to 5171 and 5172; a
// forced port of -1 is ignored while 6000 replaces the agent port; DisableHTTP beats a row that
// enables HTTP.
TEST(ListenerConfigTest, SettingsStatusAndCommandLine) {
  struct Case {
    std::string name;
    ListenerSettings row;
    std::string status;
    HTTPCommandDef cli;
    listenerConfig want;
    std::vector<std::string> plain, tls;
    std::string agent;
  } cases[] = {
      {"uninitialized with an empty row", {}, "uninitialized", {}, {true, true, true, 5170, 5171, 5172},
       {"0.0.0.0:5170"}, {"0.0.0.0:5172", "0.0.0.0:5171"}, "0.0.0.0:5172"},
      {"initialized, http flag unset", {.HTTPPort = 8080}, "active", {}, {false, true, true, 8080, 5171, 5172},
       {}, {"0.0.0.0:5172", "0.0.0.0:5171"}, "0.0.0.0:5172"},
      {"row flags and ports", {.HTTPEnabled = true, .HTTPPort = 81, .HTTPSEnabled = false, .HTTPSPort = 0, .AgentEnabled = false, .AgentPort = -3},
       "active", {}, {true, false, false, 81, 5171, 5172}, {"0.0.0.0:81"}, {}, "0.0.0.0:5172"},
      {"disable-https keeps the agent", {}, "active", {.DisableHTTPS = true}, {false, false, true, 5170, 5171, 5172},
       {}, {"0.0.0.0:5172"}, "0.0.0.0:5172"},
      {"forced ports", {.HTTPEnabled = true}, "uninitialized",
       {.ForceHTTPPort = 0, .ForceHTTPSPort = -1, .ForceAgentPort = 6000, .DisableHTTP = true},
       {false, true, true, 5170, 5171, 6000}, {}, {"0.0.0.0:6000", "0.0.0.0:5171"}, "0.0.0.0:6000"},
      {"agent off still names its port", {.AgentEnabled = false, .AgentPort = 7000}, "active", {},
       {false, true, false, 5170, 5171, 7000}, {}, {"0.0.0.0:5171"}, "0.0.0.0:7000"},
  };
  for (const auto& c : cases) {
    // A new frame for each case keeps the addresses applied by one case out of the lists compared
    // in the next.
    restframe::HttpFrame frame;
    ssebroker::Broker broker;
    ApiServer api(frame, broker,
                  {.settings = [&] { return c.row; }, .serverStatus = [&] { return c.status; }, .CLIHTTPConfig = c.cli});
    // Before a configuration is applied the address carries the default port, even in the cases
    // that end on 6000 or 7000. The check after applyListenerConfig shows that the apply step is
    // what moves it.
    EXPECT_EQ(api.agentListeningAddress(), "0.0.0.0:5172") << c.name;
    listenerConfig got = api.currentListenerConfig();
    EXPECT_EQ(got, c.want) << c.name;
    api.applyListenerConfig(got);
    EXPECT_EQ(frame.ListeningAddresses(), c.plain) << c.name;
    // The comparison is order-sensitive: the agent address comes before the HTTPS one. With
    // DisableHTTPS the agent address still stands here, since the agent listener is a TLS listener
    // with a switch of its own.
    EXPECT_EQ(frame.HTTPSListeningAddresses(), c.tls) << c.name;
    EXPECT_EQ(api.agentListeningAddress(), c.agent) << c.name;
  }
}

// A server on free loopback ports with a stand-in session check: the
// header X-User carries the signed-in user id (admin when X-Admin is 1).
struct ApiFixture {
  // The HTTP flag must be set explicitly, because the status below is "active" and an unset flag
  // would then leave the plain listener off. The HTTPS and agent flags stay unset, which means on.
  ApiFixture() {
    row.HTTPEnabled = true;
    row.HTTPPort = testutil::FreePort();
    row.HTTPSPort = testutil::FreePort();
    row.AgentPort = testutil::FreePort();
  }
  // The callbacks capture this, so the fixture must outlive every server built from the result and
  // must not be moved. The struct is returned by value, so a test can change its slots without
  // touching the fixture.
  ServerDeps Deps() {
    ServerDeps d;
    d.DataDir = dir.path();
    d.devCertDir = dir.Join("dev/certs");
    d.listenHost = "127.0.0.1";
    // Hands out a copy of the row as it stands at the time of the call, which is how an edit made
    // after Start reaches the next restart.
    d.settings = [this] { return row; };
    // Counts the calls and leaves the row alone, so a test can tell whether, and how often, the
    // server fell back to the default mode.
    d.defaultHTTPSMode = [this] { ++mode_defaults; };
    d.serverStatus = [] { return std::string("active"); };
    // Gives an identity for any request; turning away callers without a session is left to the
    // middleware, which runs ahead of the stream route.
    d.streamIdentity = [](const router::RequestContext& c) -> std::optional<StreamIdentity> {
      const auto& h = c.request().headers;
      return StreamIdentity{std::string(h.Get("X-Key")), std::atoll(std::string(h.Get("X-User")).c_str()),
                            h.Get("X-Admin") == "1"};
    };
    d.startFailure = [this](const std::string& m) { failures.push_back(m); };
    d.routes.AuthGinMiddleware = [](router::RequestContext& c) {
      // Tests for the header's presence, not its value: "X-User: 0" counts as signed in, which the
      // admin-code case needs.
      if (!c.request().headers.Has("X-User")) {
        restresponse::RestErrorRespond(c, restresponse::Code::Unauthenticated, "Invalid credentials");
        // Writing the error does not end the chain. Without Abort the route's handler would still
        // run and could overwrite the refusal.
        c.Abort();
      }
    };
    // Refuses with the same 401 and body as the session check, so a test cannot tell from the
    // answer alone which of the two said no.
    d.routes.adminFunc = [](router::RequestContext& c) {
      if (c.request().headers.Get("X-Admin") != "1") {
        restresponse::RestErrorRespond(c, restresponse::Code::Unauthenticated, "Invalid credentials");
        c.Abort();
      }
    };
    return d;
  }
  // The port accessors read the row when called, so after a test changes a port they name the new
  // one; the old number has to be saved beforehand. They require a set value, which the
  // constructor provides.
  std::uint16_t http() const { return static_cast<std::uint16_t>(*row.HTTPPort); }
  std::uint16_t https() const { return static_cast<std::uint16_t>(*row.HTTPSPort); }
  std::uint16_t agent() const { return static_cast<std::uint16_t>(*row.AgentPort); }

  testutil::TempDir dir;
  ListenerSettings row;
  int mode_defaults = 0;
  std::vector<std::string> failures;
  // Members are destroyed in reverse order, so the frame goes before the broker, and both go
  // before the row and the directory that the callbacks use.
  ssebroker::Broker broker;
  restframe::HttpFrame frame;
};

// Checks the access model twice: by the order in which the route groups are called, and by what
// callers with no session, a user session and an admin session get back.
TEST(ApiServerTest, RegistrationOrderIsTheAccessModel) {
  ApiFixture fx;
  ServerDeps deps = fx.Deps();
  std::vector<std::string> order;
  auto step = [&](std::string name, std::string path) {
    // The name and path are copied because the callable runs after step has returned; order is
    // held by reference so that all steps append to the one vector.
    return [&order, name, path](router::Router& r) {
      order.push_back(name);
      r.GET(path, {[name](router::RequestContext& c) { c.response().body = name; }});
    };
  };
  deps.routes.authRouter = step("auth", "/auth/settings/:code");
  deps.routes.agentUpdaterRouter = step("agentUpdater", "/agent/update/:version/:platform");
  deps.routes.AnonymousServerRouter = step("server", "/server/status");
  deps.routes.jobsRouter = step("jobs", "/jobs");
  deps.routes.activityRouter = step("activity", "/activity");
  deps.routes.initialize = [](router::RequestContext& c) { c.response().body = "initialized"; };
  deps.routes.feedbackRouter = [&](router::Router& r, const router::HandlerFunc& admin) {
    order.push_back("feedback");
    // The admin check stands before the handler in the route's own chain, so it guards this route
    // alone, after the global session check has passed.
    r.GET("/feedback/bug-reports", {admin, [](router::RequestContext& c) { c.response().body = "reports"; }});
  };
  ApiServer api(fx.frame, fx.broker, deps);
  ASSERT_TRUE(api.Start());
  // The server's sequence decides, not the order of assignment: jobs was assigned before activity
  // above, yet activity registers first.
  EXPECT_EQ(order, (std::vector<std::string>{"auth", "agentUpdater", "server", "activity", "jobs", "feedback"}));
  EXPECT_EQ(fx.frame.LogLevel.load(), static_cast<int>(log::Level::kDebug));
  EXPECT_FALSE(fx.frame.LogGetRequests.load());

  using H = std::vector<std::pair<std::string, std::string>>;
  const H none, user = {{"X-User", "3"}}, admin = {{"X-User", "1"}, {"X-Admin", "1"}};
  // An unknown path gives 401 without a session and 404 only with one, so the not-found answer
  // sits behind the session check too. Bodies are compared as exact text, including the key order
  // of the JSON.
  struct Case {
    std::string method, target;
    H headers;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/auth/settings/123", none, 200, "auth"},
      {"GET", "/agent/update/1.0/linux-amd64", none, 200, "agentUpdater"},
      {"GET", "/server/status", none, 200, "server"},
      {"GET", "/checkauth", none, 401, R"({"code":"Unauthenticated","details":null,"message":"Invalid credentials"})"},
      {"GET", "/checkauth", user, 204, ""},
      {"GET", "/jobs", none, 401, R"({"code":"Unauthenticated","details":null,"message":"Invalid credentials"})"},
      {"GET", "/jobs", user, 200, "jobs"},
      {"POST", "/initialize", user, 401, R"({"code":"Unauthenticated","details":null,"message":"Invalid credentials"})"},
      {"POST", "/initialize", admin, 200, "initialized"},
      {"GET", "/feedback/bug-reports", user, 401, R"({"code":"Unauthenticated","details":null,"message":"Invalid credentials"})"},
      {"GET", "/feedback/bug-reports", admin, 200, "reports"},
      {"GET", "/ping", none, 401, R"({"code":"Unauthenticated","details":null,"message":"Invalid credentials"})"},
      {"GET", "/ping", user, 200, R"({"message":"pong"})"},
      {"GET", "/nowhere", none, 401, R"({"code":"Unauthenticated","details":null,"message":"Invalid credentials"})"},
      {"GET", "/nowhere", user, 404, R"({"message":"Not Found"})"},
      {"GET", "/sse", {{"X-User", "0"}, {"X-Key", "code-session"}}, 200, ""},  // an admin-code sign-in
  };
  // Running the whole table over both plain HTTP and HTTPS shows that the access rules do not
  // depend on the listener.
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      auto res = Fetch(tls ? fx.https() : fx.http(), tls, {.method = c.method, .target = c.target, .headers = c.headers});
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->status, c.status) << c.method << " " << c.target;
      EXPECT_EQ(res->body, c.body) << c.method << " " << c.target;
    }
  }
  // The agent port serves the same router.
  auto agent = Fetch(fx.agent(), true, {.target = "/checkauth", .headers = user});
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->status, 204);
  EXPECT_EQ(api.agentListeningAddress(), "127.0.0.1:" + std::to_string(fx.agent()));
  api.ShutdownServer();
}

// Before a session check is wired, nothing behind the seam may go public:
// every authenticated route, admin routes and the not-found chain refuse.
TEST(ApiServerTest, MissingSessionCheckRefusesEveryAuthenticatedRoute) {
  const std::string refused = R"({"code":"Unauthenticated","details":null,"message":"Invalid credentials"})";
  // The first round has neither check, the second has the session check but no admin check. Both
  // must start normally and refuse at request time.
  for (bool with_session : {false, true}) {
    SCOPED_TRACE(with_session ? "session check, no admin check" : "no session check");
    ApiFixture fx;
    ServerDeps deps = fx.Deps();
    if (!with_session) deps.routes.AuthGinMiddleware = nullptr;
    deps.routes.adminFunc = nullptr;
    deps.routes.AnonymousServerRouter = [](router::Router& r) {
      r.GET("/server/status", {[](router::RequestContext& c) { c.response().body = "up"; }});
    };
    deps.routes.jobsRouter = [](router::Router& r) {
      r.GET("/jobs", {[](router::RequestContext& c) { c.response().body = "jobs"; }});
    };
    deps.routes.initialize = [](router::RequestContext& c) { c.response().body = "initialized"; };
    deps.routes.feedbackRouter = [](router::Router& r, const router::HandlerFunc& admin) {
      r.GET("/feedback/bug-reports", {admin, [](router::RequestContext& c) { c.response().body = "reports"; }});
    };
    ApiServer api(fx.frame, fx.broker, deps);
    ASSERT_TRUE(api.Start());
    // These headers would satisfy both of the fixture's checks, so a 401 can only come from the
    // slot that was left empty.
    const std::vector<std::pair<std::string, std::string>> user = {{"X-User", "1"}, {"X-Admin", "1"}};
    struct Case {
      std::string method, target;
      bool session_passes;  // answered by the route once a session check lets the caller in
      int status_with_session;
    } cases[] = {
        {"GET", "/checkauth", true, 204}, {"GET", "/jobs", true, 200},       {"GET", "/sse", true, 200},
        {"GET", "/ping", true, 200},      {"GET", "/nowhere", true, 404},    {"POST", "/initialize", false, 401},
        {"GET", "/feedback/bug-reports", false, 401},
    };
    for (const auto& c : cases) {
      auto res = Fetch(fx.http(), false, {.method = c.method, .target = c.target, .headers = user});
      ASSERT_TRUE(res) << res.error().message();
      // For example, /jobs expects 401 in the first round and 200 in the second, while /initialize
      // expects 401 in both because its admin check is missing throughout.
      int want = with_session && c.session_passes ? c.status_with_session : 401;
      EXPECT_EQ(res->status, want) << c.method << " " << c.target;
      if (want == 401) {
        EXPECT_EQ(res->body, refused) << c.method << " " << c.target;
      }
    }
    // Sent without headers: a route registered ahead of the session middleware stays reachable in
    // both rounds.
    auto status = Fetch(fx.http(), false, {.target = "/server/status"});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(status->body, "up");
    api.ShutdownServer();
  }
}

TEST(ApiServerTest, StreamsThroughTheSessionSeamAndShutdown) {
  ApiFixture fx;
  ApiServer api(fx.frame, fx.broker, fx.Deps());
  ASSERT_TRUE(api.Start());
  // Opens a stream and returns its client, which the caller must keep to hold the connection open.
  // EXPECT is used because ASSERT needs a function returning void.
  auto open = [&](const std::string& key, const std::string& user, bool admin) {
    auto c = TestClient::Connect(fx.https(), true);
    EXPECT_TRUE(c);
    // The uid in the query must have no effect; the session list checked below is built from the
    // headers' identity.
    auto head = (*c)->OpenStream({.target = "/sse?uid=ignored",
                                  .headers = {{"X-Key", key}, {"X-User", user}, {"X-Admin", admin ? "1" : "0"}}});
    EXPECT_TRUE(head);
    // Reading the opening chunk here leaves the next ReadChunk to return the event under test.
    EXPECT_EQ(*(*c)->ReadChunk(std::chrono::seconds(5)), "retry: 15000\n\n");
    return std::move(*c);
  };
  auto user = open("k1", "4", false);
  auto admin = open("k2", "9", true);
  // Waits up to 200 times 10 ms, about 2 seconds, for both sessions to be counted, since the first
  // chunk is no proof that the broker already lists them.
  for (int i = 0; i < 200 && fx.broker.SessionCount() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The admin flag picks the prefix: user 4 without it becomes "user:4", user 9 with it becomes
  // "admin:9".
  EXPECT_EQ(fx.broker.ListActiveUIDs(""), (std::vector<std::string>{"user:4", "admin:9"}));
  ASSERT_TRUE(ssebroker::SendUserIDEvent(4, "logout", {{"reason", "x"}}, fx.broker));
  EXPECT_THAT(*user->ReadChunk(std::chrono::seconds(5)), HasSubstr("event: logout\n"));

  log::CaptureLog capture;
  auto start = std::chrono::steady_clock::now();
  api.ShutdownServer();
  // The bound lies below the 5 seconds that a listener may take before it is forced, so an open
  // stream that held up the stop would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(user->WaitClosed(std::chrono::seconds(2)));
  EXPECT_TRUE(admin->WaitClosed(std::chrono::seconds(2)));
  EXPECT_TRUE(capture.Contains("msg=\"terminated SSE sessions\" component=api count=2"));
  EXPECT_FALSE(capture.Contains("shutdown http"));
  EXPECT_FALSE(Fetch(fx.https(), true, {.target = "/ping"}));
}

// The jobs group claims GET /checkauth, which the server registers itself, so registration throws.
// The failure must be reported once through the callback and still reach the caller.
TEST(ApiServerTest, StartFailureRaisesTheNoticeAndRethrows) {
  ApiFixture fx;
  ServerDeps deps = fx.Deps();
  deps.routes.jobsRouter = [](router::Router& r) { r.GET("/checkauth", {[](router::RequestContext&) {}}); };
  ApiServer api(fx.frame, fx.broker, deps);
  EXPECT_THROW((void)api.Start(), std::logic_error);
  ASSERT_EQ(fx.failures.size(), 1u);
  EXPECT_THAT(fx.failures[0], HasSubstr("GET /checkauth registered twice"));
}

TEST(ApiServerTest, RestartFollowsTheSettings) {
  ApiFixture fx;
  fx.row.AgentEnabled = false;
  ApiServer api(fx.frame, fx.broker, fx.Deps());
  ASSERT_TRUE(api.Start());
  // Saved now because http() follows the row and will name the new port once the row changes.
  std::uint16_t old_http = fx.http();
  ASSERT_TRUE(Fetch(old_http, false, {.target = "/checkauth", .headers = {{"X-User", "1"}}}));
  fx.row.HTTPPort = testutil::FreePort();
  fx.row.HTTPSEnabled = false;
  // Capturing starts after Start, so the first message belongs to the restart.
  log::CaptureLog capture;
  EXPECT_TRUE(api.restartNetworkListenersFromSettings());
  EXPECT_EQ(capture.messages()[0], "Syncing network listeners with settings");
  EXPECT_TRUE(capture.Contains("msg=\"Restarting HTTP listener\""));
  EXPECT_FALSE(Fetch(old_http, false, {.target = "/checkauth"}));
  EXPECT_FALSE(Fetch(fx.https(), true, {.target = "/checkauth"}));
  // A 204 from a session route on the new port shows that the routes outlive a restart;
  // registering them again would throw as a duplicate.
  auto res = Fetch(fx.http(), false, {.target = "/checkauth", .headers = {{"X-User", "1"}}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);

  // A port taken by another listener is a clear error; the rest keeps serving.
  fx.row.HTTPSEnabled = true;
  // HTTPS now wants the port that plain HTTP takes, so the TLS listener fails and the returned
  // error has to name that port.
  fx.row.HTTPSPort = fx.row.HTTPPort;
  auto st = api.restartNetworkListenersFromSettings();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr(std::to_string(fx.http())));
  // Sent without a session, so the answer is a refusal; what counts is that the plain listener
  // still answers.
  EXPECT_TRUE(Fetch(fx.http(), false, {.target = "/checkauth"}));
  api.ShutdownServer();
}

TEST(ApiServerTest, NoListenerAtAllFailsTheStartAndNamesThePorts) {
  ApiFixture fx;
  ApiServer first(fx.frame, fx.broker, fx.Deps());
  // Start returns the first listener error, so success here means that all three ports are held
  // before the second server tries them.
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(first.Serving());
  // A second server on the same three ports gets none of them.
  restframe::HttpFrame frame;
  // The second server needs its own frame and broker but takes its settings from the same fixture,
  // so its three ports are the ones already in use.
  ssebroker::Broker broker;
  ApiServer second(frame, broker, fx.Deps());
  log::CaptureLog quiet;
  auto st = second.Start();
  ASSERT_FALSE(st);
  EXPECT_FALSE(second.Serving());
  for (auto port : {fx.http(), fx.https(), fx.agent()}) {
    EXPECT_THAT(st.error().message(), HasSubstr("127.0.0.1:" + std::to_string(port))) << st.error().message();
  }
  EXPECT_THAT(st.error().message(), HasSubstr("no listener could start on "));
  first.ShutdownServer();
}

// One source of TLS material and what it should lead to. An unset mode differs from "selfsigned",
// and an empty devmode means that DEVMODE is absent from the environment.
struct TlsCase {
  std::string name;
  std::optional<std::string> mode;
  bool upload_good = false;
  std::string upload_cert, upload_key;  // used when not upload_good
  bool cert_only_present = false;
  std::string devmode;
  bool dev_files = false;
  std::string served_subject;  // a part of the served certificate's subject
  std::string log;            // a text the log must hold, or empty
};

// The served subject tells the sources apart: the server's own pair carries "O=Orvalis HQ", while
// the uploaded and development pairs, made by the frame's generator, carry "CN=webframe". Unusable
// choices must fall back to the server's own pair and still start.
TEST(ApiServerTest, TlsMaterialChoice) {
  testutil::TempDir upload_dir;
  auto uploaded = restframe::generateSelfSignedCertFiles(upload_dir.Join("u.pem"), upload_dir.Join("uk.pem"));
  ASSERT_TRUE(uploaded);
  // A second pair is needed for the mismatch case, which joins the first certificate to this key.
  // It also serves as the development pair.
  auto other = restframe::generateSelfSignedCertFiles(upload_dir.Join("o.pem"), upload_dir.Join("ok.pem"));
  ASSERT_TRUE(other);
  const TlsCase cases[] = {
      {"mode unset", std::nullopt, false, "", "", false, "", false, "O=Orvalis HQ", "HTTPS mode not set; falling back to auto self-signed"},
      {"selfsigned, only cert.pem", "selfsigned", false, "", "", true, "", false, "O=Orvalis HQ", ""},
      {"uploaded pair", "custom", true, "", "", false, "", false, "CN=webframe", ""},
      {"uploaded pair unset", "custom", false, "", "", false, "", false, "O=Orvalis HQ", "HTTPS key/cert not set; falling back to auto self-signed"},
      {"uploaded garbage", "custom", false, "not a cert", "not a key", false, "", false, "O=Orvalis HQ", "uploaded TLS certificate or key unusable"},
      {"uploaded mismatch", "custom", false, ReadFile(uploaded->cert), ReadFile(other->key), false, "", false, "O=Orvalis HQ",
       "private key does not match"},
      {"dev mode", "selfsigned", false, "", "", false, "true", true, "CN=webframe", "Starting HTTPS with local development certs"},
      {"dev mode spelled TRUE", "selfsigned", false, "", "", false, "TRUE", true, "O=Orvalis HQ", ""},
      {"dev mode without files", "selfsigned", false, "", "", false, "true", false, "O=Orvalis HQ",
       "Development mode requested but no cert pair found; falling back to auto self-signed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiFixture fx;
    fx.row.HTTPEnabled = false;
    fx.row.HTTPSMode = c.mode;
    if (c.upload_good) {
      fx.row.HTTPSCertPem = ReadFile(uploaded->cert);
      fx.row.HTTPSKeyPem = ReadFile(uploaded->key);
    } else if (!c.upload_cert.empty()) {
      fx.row.HTTPSCertPem = c.upload_cert;
      fx.row.HTTPSKeyPem = c.upload_key;
    }
    std::string cert_path = fx.dir.Join("cert.pem"), key_path = fx.dir.Join("key.pem");
    // The temporary stream closes at the end of the statement, so the file is complete before
    // Start looks for it. A certificate without its key must be replaced, not used.
    if (c.cert_only_present) std::ofstream(cert_path) << "stale";
    if (c.dev_files) {
      std::filesystem::create_directories(fx.dir.Join("dev/certs"));
      std::filesystem::copy_file(other->cert, fx.dir.Join("dev/certs/localhost+3.pem"));
      std::filesystem::copy_file(other->key, fx.dir.Join("dev/certs/localhost+3-key.pem"));
    }
    // The environment belongs to the whole process, so it is set or cleared in each case; an
    // inherited value could otherwise change the choice.
    if (c.devmode.empty()) {
      unsetenv("DEVMODE");
    } else {
      setenv("DEVMODE", c.devmode.c_str(), 1);
    }
    log::CaptureLog capture;
    ApiServer api(fx.frame, fx.broker, fx.Deps());
    ASSERT_TRUE(api.Start());
    unsetenv("DEVMODE");
    // The HTTPS and agent listeners must present the same choice of certificate.
    for (auto port : {fx.https(), fx.agent()}) {
      auto client = TestClient::Connect(port, true);
      ASSERT_TRUE(client) << client.error().message();
      EXPECT_THAT(Subject((*client)->PeerCertificatePem()), HasSubstr(c.served_subject));
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(capture.Contains(c.log)) << c.log;
    }
    // The default is requested once when the mode is unset, although two TLS listeners start, and
    // not at all when a mode is given.
    EXPECT_EQ(fx.mode_defaults, c.mode ? 0 : 1);
    if (c.served_subject == "O=Orvalis HQ") {
      // The generated key must be readable by its owner alone, while the certificate may be read
      // by others.
      EXPECT_EQ(Mode(key_path), 0600u);
      EXPECT_EQ(Mode(cert_path), 0644u);
      EXPECT_NE(ReadFile(cert_path), "stale");
    }
    // The list is copied before shutdown so that the last loop can check that those files are
    // gone. For an uploaded pair it holds the certificate first and the key second.
    std::vector<std::string> temp = fx.frame.GeneratedTLSFiles();
    if (c.upload_good) {
      ASSERT_EQ(temp.size(), 2u);
      EXPECT_EQ(Mode(temp[1]), 0600u);
      EXPECT_THAT(temp[0], HasSubstr("webframe_cert_"));
    }
    api.ShutdownServer();
    for (const auto& f : temp) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  }
}

}  // namespace
}  // namespace orvalis::ovrestapi
