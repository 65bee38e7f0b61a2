#pragma once
// The agent commands: `agents list`, `agents update`, `agents versions`
// and `agents revert`. The list and the update requests go to the running
// server; the version list is fetched by this process. Main thread only.

#include <string>

#include "cmd/app/cmddefs/update.h"

namespace orvalis::app::cmddefs {

base::Status AgentsListCommand(const ReleaseCommands& c);
// An empty `version` asks for the latest.
base::Status AgentsUpdateCommand(const ReleaseCommands& c, const std::string& uuid, const std::string& version);
base::Status AgentsVersionsCommand(const ReleaseCommands& c);
base::Status AgentsRevertCommand(const ReleaseCommands& c, const std::string& uuid, const std::string& version);

}  // namespace orvalis::app::cmddefs
