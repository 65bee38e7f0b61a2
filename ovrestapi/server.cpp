/*
 * Decides which addresses the API server listens on, which TLS certificate it uses and which
 * routes lie behind the session check. Start reads the settings, registers the routes on the
 * frame's router and then opens the listeners; a restart closes both servers and opens them again
 * from fresh settings, leaving the routes alone. Both paths go through startConfiguredListeners,
 * which sets the addresses before it starts anything. The agent address is shared state guarded by
 * agent_mu_. Shutdown ends the event streams before it stops the servers.
 */
#include "ovrestapi/server.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "internal/log/log.h"
#include "restframe/restresponse/restresponse.h"
#include "restframe/tls_files.h"
#include "ssebroker/addressing.h"

namespace orvalis::ovrestapi {

namespace {

// Given to the HTTP and the HTTPS stop separately, so the two together can use twice this time.
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr auto kSettleDelay = std::chrono::milliseconds(300);

log::Logger Log() { return log::Logger().With({{"component", "api"}}); }

// The error_code overload keeps a missing or unreadable path from throwing; it simply counts as no
// file, and so does a directory.
bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Stands in for a missing session or admin check: a route registered behind
// the seam must never be public because its guard was not wired.
void RefuseAll(router::RequestContext& c) {
  restresponse::RestErrorRespond(c, restresponse::Code::Unauthenticated, "Invalid credentials");
  // Writing the error is not enough: the abort is what keeps the guarded handler behind this one
  // from running.
  c.Abort();
}

// An empty guard is replaced by a refusal, so a forgotten dependency closes the routes instead of
// opening them.
router::HandlerFunc OrRefuse(const router::HandlerFunc& guard) { return guard ? guard : router::HandlerFunc(RefuseAll); }

}  // namespace

ApiServer::ApiServer(restframe::HttpFrame& frame, ssebroker::Broker& broker, ServerDeps deps)
    : frame_(frame), broker_(broker), deps_(std::move(deps)) {
  // Address reads deps_.listenHost, so this has to run after deps_ is filled. The value holds
  // until the first applyListenerConfig.
  agentListeningAddress_ = Address(5172);
}

std::string ApiServer::Address(std::int64_t port) const { return deps_.listenHost + ":" + std::to_string(port); }

bool ApiServer::Serving() const { return !frame_.HttpPorts().empty() || !frame_.HttpsPorts().empty(); }

// Returns a copy made under the lock, because a restart can replace the string while another
// thread asks for it.
std::string ApiServer::agentListeningAddress() const {
  std::lock_guard lock(agent_mu_);
  return agentListeningAddress_;
}

// Builds the configuration in layers where the later one wins: the defaults, the stored settings,
// the override for an uninitialized server, then the command line. With a stored HTTP port of 8080
// and ForceHTTPPort 9000 the result is 9000. A port of zero or below counts as not set and keeps
// the earlier value.
listenerConfig ApiServer::currentListenerConfig() const {
  listenerConfig c;
  ListenerSettings s = deps_.settings ? deps_.settings() : ListenerSettings{};
  if (s.HTTPEnabled) c.httpEnabled = *s.HTTPEnabled;
  if (s.HTTPSEnabled) c.httpsEnabled = *s.HTTPSEnabled;
  if (s.AgentEnabled) c.agentEnabled = *s.AgentEnabled;
  if (s.HTTPPort && *s.HTTPPort > 0) c.httpPort = *s.HTTPPort;
  if (s.HTTPSPort && *s.HTTPSPort > 0) c.httpsPort = *s.HTTPSPort;
  if (s.AgentPort && *s.AgentPort > 0) c.agentPort = *s.AgentPort;
  // Before setup both listeners are on whatever the settings say, but the disable switches below
  // can still turn them off.
  if (deps_.serverStatus && deps_.serverStatus() == "uninitialized") {
    c.httpEnabled = true;
    c.httpsEnabled = true;
  }
  const HTTPCommandDef& cli = deps_.CLIHTTPConfig;
  if (cli.DisableHTTP) c.httpEnabled = false;
  if (cli.DisableHTTPS) c.httpsEnabled = false;
  if (cli.ForceHTTPPort > 0) c.httpPort = cli.ForceHTTPPort;
  if (cli.ForceHTTPSPort > 0) c.httpsPort = cli.ForceHTTPSPort;
  if (cli.ForceAgentPort > 0) c.agentPort = cli.ForceAgentPort;
  return c;
}

void ApiServer::applyListenerConfig(const listenerConfig& config) {
  {
    std::lock_guard lock(agent_mu_);
    // Recorded even when the agent listener is disabled, so the getter reports the configured
    // address and not proof of a listener.
    agentListeningAddress_ = Address(config.agentPort);
  }
  // Agents and HTTPS clients share one TLS server, so either switch alone is enough to give it an
  // address.
  std::vector<std::string> tls;
  if (config.agentEnabled) tls.push_back(Address(config.agentPort));
  if (config.httpsEnabled) tls.push_back(Address(config.httpsPort));
  frame_.SetHTTPSListeningAddresses(std::move(tls));
  if (config.httpEnabled && config.httpPort > 0) {
    frame_.SetListeningAddresses({Address(config.httpPort)});
  } else {
    // The empty list clears the address of an earlier configuration when a restart turns HTTP off.
    frame_.SetListeningAddresses({});
  }
}

std::optional<ApiServer::CertPair> ApiServer::findDevCertPair() const {
  const char* mode = std::getenv("DEVMODE");
  // The null check must come first, since a string_view cannot be built from a null pointer. Only
  // the exact text "true" counts.
  if (mode == nullptr || std::string_view(mode) != "true") return std::nullopt;
  CertPair pair{deps_.devCertDir + "/localhost+3.pem", deps_.devCertDir + "/localhost+3-key.pem"};
  if (FileExists(pair.cert) && FileExists(pair.key)) return pair;
  Log().Warn("Development mode requested but no cert pair found; falling back to auto self-signed",
             {{"dir", deps_.devCertDir}});
  return std::nullopt;
}

// Tries both servers even if the first fails, and returns the first error. If HTTP cannot bind but
// HTTPS comes up, the caller gets the HTTP error while HTTPS is serving. `action` is only the
// leading word of the log lines.
base::Status ApiServer::startConfiguredListeners(const listenerConfig& config, std::string_view action) {
  applyListenerConfig(config);
  auto dev = findDevCertPair();
  if (dev) {
    Log().Info(fmt::format("{} HTTPS with local development certs", action), {{"cert", dev->cert}, {"key", dev->key}});
  }
  base::Status first;
  if (config.httpEnabled && config.httpPort > 0) {
    Log().Info(fmt::format("{} HTTP listener", action), {{"addr", Address(config.httpPort)}});
    first = frame_.StartHttpServer();
  }
  if (config.httpsEnabled || config.agentEnabled) {
    base::Status st = dev ? frame_.StartHttpsServer(dev->cert, dev->key, false) : startHTTPSListener();
    if (first && !st) first = st;
  }
  return first;
}

base::Status ApiServer::startSelfSigned() {
  std::string cert = (std::filesystem::path(deps_.DataDir) / "cert.pem").string();
  std::string key = (std::filesystem::path(deps_.DataDir) / "key.pem").string();
  // A failure here is only logged. The start below is still tried with whatever files exist, and
  // its result is what the caller sees.
  if (auto st = restframe::EnsureSelfSignedCert(cert, key); !st) {
    Log().Error("failed to ensure self-signed cert", {{"error", st.error()}});
  }
  return frame_.StartHttpsServer(cert, key, false);
}

base::Status ApiServer::startHTTPSListener() {
  ListenerSettings s = deps_.settings ? deps_.settings() : ListenerSettings{};
  if (!s.HTTPSMode) {
    Log().Warn("HTTPS mode not set; falling back to auto self-signed");
    // Reports the missing mode through the callback, then sets the local copy, so this start does
    // not depend on the settings being read again.
    if (deps_.defaultHTTPSMode) deps_.defaultHTTPSMode();
    s.HTTPSMode = "selfsigned";
  }
  // Any mode other than "selfsigned" means the uploaded pair, which needs both halves.
  if (*s.HTTPSMode == "selfsigned") return startSelfSigned();
  if (!s.HTTPSCertPem || !s.HTTPSKeyPem) {
    Log().Warn("HTTPS key/cert not set; falling back to auto self-signed");
    return startSelfSigned();
  }
  // An uploaded pair that cannot serve must not leave the server without its
  // TLS ports: the server's own pair takes over.
  if (auto st = restframe::CheckPemPair(*s.HTTPSCertPem, *s.HTTPSKeyPem); !st) {
    Log().Error("uploaded TLS certificate or key unusable; falling back to auto self-signed", {{"error", st.error()}});
    return startSelfSigned();
  }
  return frame_.StartHttpsServerFromStrings(*s.HTTPSCertPem, *s.HTTPSKeyPem, false);
}

void ApiServer::anonymousRoutes(router::Router& r) {
  const RouteGroups& g = deps_.routes;
  if (g.SPAServeIndexIfHTML) r.Use(g.SPAServeIndexIfHTML);
  // Groups are registered in the listed order, and one that was not supplied is skipped.
  for (const RegisterFunc* step : {&g.authRouter, &g.agentWSRouter, &g.agentsAnonymousRouter, &g.agentSelfRouter,
                                   &g.agentUpdaterRouter, &g.AnonymousServerRouter}) {
    if (*step) (*step)(r);
  }
}

void ApiServer::authenticatedRoutes(router::Router& r) {
  const RouteGroups& g = deps_.routes;
  const router::HandlerFunc admin = OrRefuse(g.adminFunc);
  // Has to precede the routes below, since the check is meant to cover what is registered after
  // it. The same reason puts anonymousRoutes first in Start.
  r.Use(OrRefuse(g.AuthGinMiddleware));
  // Only a request that passed the session check gets here, so the bare 204 is itself the answer.
  r.GET("/checkauth", {[](router::RequestContext& c) { c.response().status = 204; }});
  if (g.initialize) r.POST("/initialize", {admin, g.initialize});
  if (g.finalizeInitialization) r.POST("/initialize/finalize", {admin, g.finalizeInitialization});
  if (g.logout) r.GET("/logout", {g.logout});
  r.GET("/sse", {[this](router::RequestContext& c) {
    // Without a stream identity (an admin-code sign-in) the answer is an empty 200.
    auto who = deps_.streamIdentity ? deps_.streamIdentity(c) : std::nullopt;
    if (who) ssebroker::NewSession(c, who->authKey, who->userID, who->admin, broker_);
  }});
  if (g.dashboardSummary) r.GET("/dashboard/summary", {g.dashboardSummary});
  if (g.activityRouter) g.activityRouter(r);
  if (g.agentsAdminRouter) g.agentsAdminRouter(r, admin);
  for (const RegisterFunc* step :
       {&g.settingsRouter, &g.webhooksRouter, &g.updaterRouter,
        &g.userRouter, &g.notificationsRouter, &g.connectionsRouter, &g.shellConnectionsRouter,
        &g.webtaskConnectionsRouter, &g.shellActionsRouter, &g.webtaskActionsRouter, &g.actionsRouter, &g.jobsRouter,
        &g.runsRouter}) {
    if (*step) (*step)(r);
  }
  if (g.help) r.GET("/help", {g.help});
  if (g.feedbackRouter) g.feedbackRouter(r, admin);
}

base::Status ApiServer::Start() {
  try {
    listenerConfig config = currentListenerConfig();
    anonymousRoutes(frame_.router());
    authenticatedRoutes(frame_.router());
    frame_.LogLevel = static_cast<int>(log::Level::kDebug);
    frame_.LogGetRequests = false;
    base::Status started = startConfiguredListeners(config, "Starting");
    // With at least one port open the server stays up, and the status may still hold the other
    // listener's error. A failure from Start therefore does not always mean that nothing is
    // running; the wrapped message below does.
    if (started || Serving()) return started;
    // Nothing holds a port: a server that serves nothing must not come up.
    std::vector<std::string> tried = frame_.ListeningAddresses();
    for (auto& a : frame_.HTTPSListeningAddresses()) tried.push_back(a);
    return base::Fail(base::Wrap(started.error(), fmt::format("no listener could start on {}", fmt::join(tried, ", "))));
  } catch (...) {
    std::string text = "unknown panic";
    try {
      // Rethrows the current exception just to read its text by type; one that is not a
      // std::exception keeps the default text.
      throw;
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
    if (deps_.startFailure) deps_.startFailure(text);
    // Passes the original exception on to the caller once the callback has been told.
    throw;
  }
}

void ApiServer::ShutdownServer() {
  auto start = std::chrono::steady_clock::now();
  // Streams stay open for as long as their clients do, so they are ended first; otherwise the
  // server stops below could wait on them.
  int count = ssebroker::ShutdownAllSSESessions(broker_);
  Log().Info("terminated SSE sessions",
             {{"count", count}, {"took", std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start)}});
  // A failed stop is only logged, so the HTTPS server gets its turn either way.
  if (auto st = frame_.ShutdownHttpServerWithTimeout(kStopTimeout, true); !st) {
    Log().Warn("shutdown http", {{"error", st.error()}});
  }
  if (auto st = frame_.ShutdownHttpsServerWithTimeout(kStopTimeout, true); !st) {
    Log().Warn("shutdown https", {{"error", st.error()}});
  }
  std::this_thread::sleep_for(kSettleDelay);
}

base::Status ApiServer::restartNetworkListenersFromSettings() {
  Log().Info("Syncing network listeners with settings");
  (void)frame_.ShutdownHttpServerWithTimeout(kStopTimeout, true);
  (void)frame_.ShutdownHttpsServerWithTimeout(kStopTimeout, true);
  std::this_thread::sleep_for(kSettleDelay);
  // The settings are read after the old listeners are stopped, so the latest values apply. Unlike
  // Start, this returns the plain status without checking whether anything is serving.
  return startConfiguredListeners(currentListenerConfig(), "Restarting");
}

}  // namespace orvalis::ovrestapi
