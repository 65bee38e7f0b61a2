/*
 * Implements the agent commands on top of the callbacks and streams in ReleaseCommands. Listing,
 * updating and reverting are RPC calls to the server, while the version list comes from `releases`
 * in this process. A failed call or fetch is returned with a prefix naming the step, before
 * anything is printed.
 */
#include "cmd/app/cmddefs/agents.h"

#include "internal/serverruntime/update_methods.h"

namespace orvalis::app::cmddefs {

namespace {

// The widths are minimums: 36 fits a textual UUID, and a name longer than 20 characters pushes the
// later columns to the right.
constexpr const char* kRowFormat = "%-36s %-20s %-10s %-10s %-10s\n";

// Shared by update and revert, which differ only in the confirmation they print. An empty version
// is passed on as it is.
base::Status SendUpdate(const ReleaseCommands& c, const std::string& uuid, const std::string& version) {
  if (auto sent = c.call("Server.UpdateAgent", base::Json{{"UUID", uuid}, {"Version", version}}); !sent) {
    return base::Fail(base::Wrap(sent.error(), "rpc call UpdateAgent"));
  }
  return base::Ok();
}

}  // namespace

base::Status AgentsListCommand(const ReleaseCommands& c) {
  auto reply = c.call("Server.ListAgents", base::Json::object());
  if (!reply) return base::Fail(base::Wrap(reply.error(), "rpc call ListAgents"));
  std::fprintf(c.out, kRowFormat, "UUID", "NAME", "VERSION", "STATUS", "UPDATE");
  // A reply that is not an array, such as null, counts as an empty list and leaves just the header
  // line.
  if (!reply->is_array()) return base::Ok();
  for (const auto& item : *reply) {
    auto agent = serverruntime::AgentRPCInfoFromJson(item);
    std::fprintf(c.out, kRowFormat, agent.UUID.c_str(), agent.Name.c_str(), agent.Version.c_str(),
                 agent.Online ? "Online" : "Offline", agent.UpdateAvailable.empty() ? "-" : agent.UpdateAvailable.c_str());
  }
  return base::Ok();
}

base::Status AgentsUpdateCommand(const ReleaseCommands& c, const std::string& uuid, const std::string& version) {
  // The confirmation below says that the server took the request, not that an agent has updated.
  if (auto sent = SendUpdate(c, uuid, version); !sent) return sent;
  if (uuid == "all") {
    std::fprintf(c.out, "Update command sent to all online agents.\n");
  } else {
    std::fprintf(c.out, "Update command sent to agent %s.\n", uuid.c_str());
  }
  return base::Ok();
}

base::Status AgentsVersionsCommand(const ReleaseCommands& c) {
  auto list = c.releases->FetchVersions();
  if (!list) return base::Fail(base::Wrap(list.error(), "fetch versions"));
  std::fprintf(c.out, "Available Agent Versions:\n");
  for (const auto& v : (*list)->agent) std::fprintf(c.out, "- %s (%s)\n", v.version.c_str(), v.release_date.c_str());
  return base::Ok();
}

base::Status AgentsRevertCommand(const ReleaseCommands& c, const std::string& uuid, const std::string& version) {
  if (auto sent = SendUpdate(c, uuid, version); !sent) return sent;
  std::fprintf(c.out, "Revert command sent to agent %s for version %s.\n", uuid.c_str(), version.c_str());
  return base::Ok();
}

}  // namespace orvalis::app::cmddefs
