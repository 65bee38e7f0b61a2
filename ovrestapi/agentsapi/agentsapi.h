#pragma once
// The server's side of the remote agents on the REST router: the agent
// token check (AgentAuthMiddleware), the agent-port guard, the WebSocket
// endpoint GET "/agent/connect" with the registry hooks, the anonymous
// enrolment routes, the administrators' agent routes (list, read, update,
// restart, delete, approve, deny) and the agents' self-service routes.
//
// Handlers keep no state of their own besides the registration rate
// limiter; they read and write the store named by their env. Everything
// runs on HTTP worker threads, except the hooks and the last-seen writes,
// which run on the agent registry's task pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/db/gen.h"
#include "internal/db/models/models.h"
#include "restframe/router/router.h"

namespace orvalis::agentmux {
class Manager;
}
namespace orvalis::updater {
class Releases;
}

namespace orvalis::agentsapi {

// The agent port when nothing else names one.
inline constexpr std::int64_t kDefaultAgentPort = 5172;

struct AgentsEnv {
  db::Query* q = nullptr;              // db::Q when null
  const base::Clock* clock = nullptr;  // the system clock when null
  agentmux::Manager* manager = nullptr;  // the process-wide registry when null
  // --force-agent-port; counts when at least 1.
  std::int64_t forced_agent_port = 0;
  // A copy of the server-settings row; the in-memory row when empty.
  std::function<db::models::OvSetting()> settings;
  // Sends one event to every administrator's stream; nothing when empty.
  std::function<void(const std::string& event, const base::Json& payload)> broadcastAdmin;
  // Stores and dispatches a notification (no origin); nothing when empty.
  std::function<void(const std::string& category, const std::string& severity, const std::string& subject,
                     const base::Json& data)>
      notify;
  // Writes an activity row of the system (user 0, no address, no user agent).
  std::function<void(const std::string& action, const std::string& details)> systemActivity;
  // The updater's knowledge of the latest release; the process's when null.
  updater::Releases* releases = nullptr;
  // How long update and restart wait for the agent's reply.
  std::chrono::milliseconds agent_reply_limit{30'000};
  // How long a deletion waits for the agent's acknowledgement.
  std::chrono::milliseconds delete_ack_limit{3'000};
};

// The agent port in effect at this moment: the forced port, else the
// settings' agent_port, else 5172.
std::int64_t AgentPortInEffect(const AgentsEnv& env);

// Whether the request arrived on the agent port in effect; a request whose
// local port is unknown does not.
bool isAgentPort(const router::RequestContext& c, const AgentsEnv& env);

// Lets through only TLS requests that arrived on the agent port in effect;
// others get 404 with an empty body.
router::HandlerFunc allowOnlyAgentPort(AgentsEnv env);

// The agent token check: a compact EdDSA token signed with the key of an
// active agent, its claims stored under "agent_claims" (base::Json).
router::HandlerFunc AgentAuthMiddleware(AgentsEnv env = {});

// Installs the connect and disconnect hooks on the registry and registers
// GET "/agent/connect".
void agentWSRouter(router::Router& r, AgentsEnv env = {});

// POST "/agent/register" and GET "/agent/register/status/:requestId".
void agentsAnonymousRouter(router::Router& r, AgentsEnv env = {});

// GET "/agents" and "/agents/:uuid" for every signed-in user; behind
// `admin`: DELETE "/agents/:uuid", POST "/agents/:uuid/update" and
// ".../restart", POST "/agents/requests/:requestId/approve" and ".../deny".
void agentsAdminRouter(router::Router& r, const router::HandlerFunc& admin, AgentsEnv env = {});

// POST "/agent/self/repair" and "/agent/self/unregister", behind the
// agent-port guard and the token check.
void agentSelfRouter(router::Router& r, AgentsEnv env = {});

}  // namespace orvalis::agentsapi
