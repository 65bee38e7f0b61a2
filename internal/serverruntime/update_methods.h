#pragma once
// The release methods of the control service "Server": RestartServer,
// CheckForUpdates, ListAgents and UpdateAgent, over the updater, the store's
// agents table and the agent registry. Called on control-socket threads.

#include <string>
#include <vector>

#include "internal/agentmux/manager.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/db/gen.h"
#include "internal/updater/releases.h"

namespace orvalis::serverruntime {

// One row of Server.ListAgents.
struct AgentRPCInfo {
  std::string UUID;
  std::string Name;
  std::string Version;
  bool Online = false;
  std::string UpdateAvailable;  // the available agent version; empty when none is offered

  bool operator==(const AgentRPCInfo&) const = default;
};

base::Json ToJson(const AgentRPCInfo& info);
AgentRPCInfo AgentRPCInfoFromJson(const base::Json& value);

// Every stored agent in the order read, online when the registry holds a
// connection for it, with the held manifest's agent version offered when it
// differs from the agent's (after the freshness check, whose failure only
// leaves the offer empty). Fails only when the agents cannot be read.
base::Result<std::vector<AgentRPCInfo>> ListAgents(const db::Query& q, updater::Releases& releases,
                                                   const agentmux::Manager& agents);

// Asks `uuid` ("all": every connected agent) to update to `version` (empty:
// the held manifest's agent version after the freshness check), one thread
// per connected target with a 30-second limit, and returns at once. Fails
// only with "no version available to update to".
base::Status UpdateAgent(const std::string& uuid, const std::string& version, updater::Releases& releases,
                         const agentmux::Manager& agents);

// Adds the release methods to `methods` (the "Server" service).
void AddReleaseMethods(std::map<std::string, std::function<base::Result<base::Json>(const base::Json&)>, std::less<>>&
                           methods);

}  // namespace orvalis::serverruntime
