/*
 * Implements the release-related RPC methods as thin wrappers that decode JSON arguments, call the
 * updater or the agent functions here, and encode the result. Listing joins stored agents with the
 * live connections and the release manifest; updating sends a request to each connected target on
 * its own detached thread. Both ask for a fresh manifest first, but listing carries on without
 * one, while updating needs it only when no version was given.
 */
#include "internal/serverruntime/update_methods.h"

#include <algorithm>
#include <thread>

#include "internal/base/context.h"
#include "internal/log/log.h"
#include "internal/updater/restart.h"
#include "pkg/buildinfo/buildinfo.h"

namespace orvalis::serverruntime {

namespace {

constexpr std::chrono::seconds kAgentRequestTimeout{30};

// A non-object argument, a missing key and a non-string value all give an empty string, so callers
// treat a malformed field like an omitted one.
std::string TextMember(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

base::Json ToJson(const AgentRPCInfo& info) {
  return base::Json{{"UUID", info.UUID},
                    {"Name", info.Name},
                    {"Version", info.Version},
                    {"Online", info.Online},
                    {"UpdateAvailable", info.UpdateAvailable}};
}

// Reads back what ToJson writes, but tolerantly: a member that is missing or of the wrong type
// leaves its field at the default instead of failing.
AgentRPCInfo AgentRPCInfoFromJson(const base::Json& value) {
  AgentRPCInfo info;
  info.UUID = TextMember(value, "UUID");
  info.Name = TextMember(value, "Name");
  info.Version = TextMember(value, "Version");
  info.UpdateAvailable = TextMember(value, "UpdateAvailable");
  if (value.is_object() && value.contains("Online") && value["Online"].is_boolean()) info.Online = value["Online"];
  return info;
}

base::Result<std::vector<AgentRPCInfo>> ListAgents(const db::Query& q, updater::Releases& releases,
                                                   const agentmux::Manager& agents) {
  auto manifest = releases.EnsureFresh();
  auto rows = q.Agent.Find();
  if (!rows) return base::Fail(rows.error());
  // A failed manifest leaves this empty, which turns the offer off for each row but still lets the
  // list succeed.
  const std::string available = manifest ? manifest->agent.version : std::string();
  const std::vector<std::string> online = agents.List();
  std::vector<AgentRPCInfo> out;
  for (const auto& row : *rows) {
    AgentRPCInfo info;
    info.UUID = row.UUID;
    info.Name = row.Name;
    info.Version = row.Version.value_or("");
    info.Online = std::find(online.begin(), online.end(), row.UUID) != online.end();
    // The test is for difference, not for newer: an agent on 1.4.0 is offered 1.3.0 if that is the
    // manifest's version. An agent with no stored version compares as empty and is offered it too.
    if (!available.empty() && available != info.Version) info.UpdateAvailable = available;
    out.push_back(std::move(info));
  }
  return out;
}

base::Status UpdateAgent(const std::string& uuid, const std::string& version, updater::Releases& releases,
                         const agentmux::Manager& agents) {
  // "all" takes a snapshot of the connected agents. One that disconnects before the lookup below
  // is skipped, as is a single id with no connection, and the call still succeeds.
  std::vector<std::string> targets = uuid == "all" ? agents.List() : std::vector<std::string>{uuid};
  std::string target_version = version;
  if (target_version.empty()) {
    if (auto manifest = releases.EnsureFresh()) target_version = manifest->agent.version;
  }
  // Checked before any thread starts, so the call fails even when there are no targets.
  if (target_version.empty()) return base::Fail("no version available to update to");
  for (const auto& id : targets) {
    auto conn = agents.Get(id);
    if (!conn) continue;
    // The captures are copies because the detached thread can outlive this call and its loop
    // variables.
    std::thread([conn, id, target_version] {
      try {
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kAgentRequestTimeout);
        auto reply = conn->Request(ctx, "agent.update", base::OrderedJson{{"version", target_version}});
        cancel();
        if (!reply) log::Error("failed to trigger agent update via RPC", {{"id", id}, {"error", reply.error()}});
      } catch (...) {
        log::LogUnexpected(log::Logger(), "agent update");
      }
    }).detach();
  }
  return base::Ok();
}

// Entries are assigned by name, so a method already in the map under the same name is replaced.
void AddReleaseMethods(std::map<std::string, std::function<base::Result<base::Json>(const base::Json&)>, std::less<>>&
                           methods) {
  methods["RestartServer"] = [](const base::Json& arg) -> base::Result<base::Json> {
    log::Info("Restarting server via RPC");
    // The installed version only picks a file beside our own; the path is
    // never taken from the caller.
    std::string path = updater::RestartPathForVersion(std::string(buildinfo::Version), TextMember(arg, "Version"));
    if (auto restarted = updater::Restart(path); !restarted) return base::Fail(restarted.error());
    return base::Json::object();
  };
  methods["CheckForUpdates"] = [](const base::Json&) -> base::Result<base::Json> {
    auto checked = updater::CheckForUpdates(buildinfo::Version);
    if (!checked) return base::Fail(checked.error());
    // Going through text makes the result a base::Json, whichever JSON type the updater's own
    // conversion yields.
    return base::Json::parse(base::DumpJson(updater::ToJson(*checked->manifest)));
  };
  methods["ListAgents"] = [](const base::Json&) -> base::Result<base::Json> {
    auto rows = ListAgents(db::Q, updater::DefaultReleases(), agentmux::DefaultManager());
    if (!rows) return base::Fail(rows.error());
    // Starting from an explicit array makes an empty list come back as [] rather than null.
    base::Json out = base::Json::array();
    for (const auto& row : *rows) out.push_back(ToJson(row));
    return out;
  };
  methods["UpdateAgent"] = [](const base::Json& arg) -> base::Result<base::Json> {
    // A missing Version arrives as empty text and so selects the manifest's version. Success means
    // only that the requests were started; a failed reply from an agent appears in the log, not in
    // this result.
    if (auto ok = UpdateAgent(TextMember(arg, "UUID"), TextMember(arg, "Version"), updater::DefaultReleases(),
                              agentmux::DefaultManager());
        !ok) {
      return base::Fail(ok.error());
    }
    return base::Json::object();
  };
}

}  // namespace orvalis::serverruntime
