#pragma once
// The server's REST surface on the frame: route registration in its fixed
// order (everything registered before the session middleware is reachable
// without a session, everything after it needs one), the listener
// configuration from the server settings and the command line, the choice of
// TLS material, and start, restart and stop of the listeners.
//
// What later parts of the server provide comes in through ServerDeps: the
// settings row, the server status, the command-line overrides, the caller's
// stream identity and the route groups. An empty slot is skipped.
//
// Start runs once on the start-up path. ShutdownServer and
// restartNetworkListenersFromSettings may run from any thread (a handler
// runs a restart in a thread of its own); the frame's lock orders them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "restframe/http_server.h"
#include "restframe/router/router.h"
#include "ssebroker/broker.h"

namespace orvalis::ovrestapi {

// The listener fields of the server-settings row; each may be unset.
struct ListenerSettings {
  std::optional<bool> HTTPEnabled;
  std::optional<std::int64_t> HTTPPort;
  std::optional<bool> HTTPSEnabled;
  std::optional<std::int64_t> HTTPSPort;
  std::optional<bool> AgentEnabled;
  std::optional<std::int64_t> AgentPort;
  std::optional<std::string> HTTPSMode;  // "selfsigned", or anything else for the uploaded pair
  std::optional<std::string> HTTPSCertPem;
  std::optional<std::string> HTTPSKeyPem;
};

// The command-line listener options; a forced port counts when above 0.
struct HTTPCommandDef {
  std::int32_t ForceHTTPPort = 0;
  std::int32_t ForceHTTPSPort = 0;
  std::int32_t ForceAgentPort = 0;
  bool DisableHTTP = false;
  bool DisableHTTPS = false;
};

struct listenerConfig {
  bool httpEnabled = false;
  bool httpsEnabled = true;
  bool agentEnabled = true;
  std::int64_t httpPort = 5170;
  std::int64_t httpsPort = 5171;
  std::int64_t agentPort = 5172;
  bool operator==(const listenerConfig&) const = default;
};

// Who opens an event stream: the session key, the user id (0 for an
// admin-code sign-in) and the admin flag of the signed-in caller.
struct StreamIdentity {
  std::string authKey;
  std::int64_t userID = 0;
  bool admin = false;
};
using StreamIdentityFunc = std::function<std::optional<StreamIdentity>(const router::RequestContext&)>;

using RegisterFunc = std::function<void(router::Router&)>;
// For groups with admin-only routes: gets the admin check as a middleware.
using AdminRegisterFunc = std::function<void(router::Router&, const router::HandlerFunc& adminFunc)>;

// The steps of the registration order; comments give each step's routes.
struct RouteGroups {
  // anonymousRoutes
  router::HandlerFunc SPAServeIndexIfHTML;  // global: index.html for browser navigations
  RegisterFunc authRouter;                  // POST /auth/login, GET /auth/settings/:code
  RegisterFunc agentWSRouter;               // GET /agent/connect
  RegisterFunc agentsAnonymousRouter;       // POST /agent/register, GET /agent/register/status/:requestId
  RegisterFunc agentSelfRouter;             // POST /agent/self/repair, /agent/self/unregister
  RegisterFunc agentUpdaterRouter;          // GET /agent/update/:version/:platform
  RegisterFunc AnonymousServerRouter;       // global web files, then GET /server/status
  // authenticatedRoutes
  router::HandlerFunc AuthGinMiddleware;    // global: the session check
  router::HandlerFunc adminFunc;            // route-level admin check
  router::HandlerFunc initialize;           // POST /initialize (admin)
  router::HandlerFunc finalizeInitialization;  // POST /initialize/finalize (admin)
  router::HandlerFunc logout;               // GET /logout
  router::HandlerFunc dashboardSummary;     // GET /dashboard/summary
  RegisterFunc activityRouter;
  AdminRegisterFunc agentsAdminRouter;
  RegisterFunc settingsRouter;
  RegisterFunc webhooksRouter;
  RegisterFunc updaterRouter;
  RegisterFunc userRouter;
  RegisterFunc notificationsRouter;
  RegisterFunc connectionsRouter;
  RegisterFunc shellConnectionsRouter;
  RegisterFunc webtaskConnectionsRouter;
  RegisterFunc shellActionsRouter;
  RegisterFunc webtaskActionsRouter;
  RegisterFunc actionsRouter;
  RegisterFunc jobsRouter;
  RegisterFunc runsRouter;
  router::HandlerFunc help;                 // GET /help
  AdminRegisterFunc feedbackRouter;
};

struct ServerDeps {
  std::string DataDir;      // holds cert.pem and key.pem
  std::string devCertDir;   // dev/certs beside the executable
  std::string listenHost = "0.0.0.0";
  // Reads the row's listener fields under its reader lock.
  std::function<ListenerSettings()> settings;
  // Sets the in-memory row's HTTPS mode to "selfsigned" under its writer lock (not saved).
  std::function<void()> defaultHTTPSMode;
  std::function<std::string()> serverStatus;
  HTTPCommandDef CLIHTTPConfig;
  StreamIdentityFunc streamIdentity;
  // Raises the "HTTP server failed to start" notification with the failure text.
  std::function<void(const std::string& message)> startFailure;
  RouteGroups routes;
};

class ApiServer {
 public:
  ApiServer(restframe::HttpFrame& frame, ssebroker::Broker& broker, ServerDeps deps);

  // Registers every route and starts the configured listeners. A failure
  // escaping registration raises the start-failure notice and is thrown on;
  // a listener that cannot start is logged, the others keep serving, and the
  // first such error is returned. When no listener could start at all, the
  // error names every address tried (Serving() is then false).
  base::Status Start();
  // Some listener holds its port.
  bool Serving() const;
  // Closes every event stream and stops all listeners (5 s each, forced).
  void ShutdownServer();
  // Stops both kinds of listener and starts them again from the settings.
  base::Status restartNetworkListenersFromSettings();

  listenerConfig currentListenerConfig() const;
  void applyListenerConfig(const listenerConfig& config);
  base::Status startConfiguredListeners(const listenerConfig& config, std::string_view action);
  struct CertPair {
    std::string cert;
    std::string key;
  };
  std::optional<CertPair> findDevCertPair() const;
  base::Status startHTTPSListener();
  // "0.0.0.0:<agent port in effect>"; the agents check the port with it.
  std::string agentListeningAddress() const;

  void anonymousRoutes(router::Router& r);
  void authenticatedRoutes(router::Router& r);

 private:
  base::Status startSelfSigned();
  std::string Address(std::int64_t port) const;

  restframe::HttpFrame& frame_;
  ssebroker::Broker& broker_;
  ServerDeps deps_;
  mutable std::mutex agent_mu_;
  std::string agentListeningAddress_;
};

}  // namespace orvalis::ovrestapi
