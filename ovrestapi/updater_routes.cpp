/*
 * Answers the administrators' updater requests, hands agents their executable and asks connected
 * agents to update. updaterRouter stores the one environment that the handlers, the detached
 * threads and TriggerAgentUpdate read through Env() without a lock, so it has to run before them.
 * The manifest held by Releases() ties the handlers together: a status or check request brings it
 * in, and apply and the agent download use it afterwards. A download is looked up in the cache
 * directory first, and only a miss asks for the file to be fetched.
 */
#include "ovrestapi/updater_routes.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/time_text.h"
#include "internal/log/log.h"
#include "internal/ovsettings/ovsettings.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "restframe/restresponse/restresponse.h"
#include "restframe/static_content.h"

namespace orvalis::ovrestapi {

namespace {

using restresponse::Code;
using restresponse::RestErrorRespond;

// Allocated once and never destroyed, so a detached thread still running at process exit can go on
// reading it.
UpdaterRoutesEnv& Env() {
  static auto* env = new UpdaterRoutesEnv();
  return *env;
}
updater::Releases& Releases() { return Env().releases ? *Env().releases : updater::DefaultReleases(); }
agentmux::Manager& Agents() { return Env().agents ? *Env().agents : agentmux::DefaultManager(); }

base::OrderedJson ManifestJson(const std::shared_ptr<const updater::VersionManifest>& m) {
  return m ? updater::ToJson(*m) : base::OrderedJson(nullptr);
}

void getUpdaterStatus(router::RequestContext& c) {
  auto& h = c.response().headers;
  h.Set("Cache-Control", "no-store, no-cache, must-revalidate");
  h.Set("Pragma", "no-cache");
  h.Set("Expires", "0");
  // EnsureFresh runs before LastCheckTime is read, so the time shown includes a check made by this
  // very request.
  auto manifest = Releases().EnsureFresh();
  base::Time checked = Releases().LastCheckTime();
  auto values = ovsettings::CurrentUpdaterValues();
  base::OrderedJson out;
  out["currentVersion"] = Env().version;
  out["availableVersion"] = ManifestJson(manifest);
  // A default Time means no check yet; it goes out as the fixed year 1 text instead of being
  // formatted in local time.
  out["lastCheckTime"] = checked == base::Time{} ? "0001-01-01T00:00:00Z" : base::FormatRFC3339Local(checked);
  out["enabled"] = values.Enabled;
  out["mode"] = values.Mode;
  out["windowStart"] = values.WindowStart;
  out["agentEnabled"] = values.AgentEnabled;
  out["agentMode"] = values.AgentMode;
  out["agentWindowStart"] = values.AgentWindowStart;
  restresponse::RestSuccess(c, out);
}

void postUpdaterCheck(router::RequestContext& c) {
  auto checked = Releases().CheckForUpdates(Env().version);
  if (!checked) {
    RestErrorRespond(c, Code::Internal, "Error checking for updates", checked.error());
    return;
  }
  base::OrderedJson out;
  out["available"] = checked->newer;
  out["manifest"] = ManifestJson(checked->manifest);
  restresponse::RestSuccess(c, out);
}

void postUpdaterApply(router::RequestContext& c) {
  auto manifest = Releases().AvailableVersion();
  if (!manifest) {
    RestErrorRespond(c, Code::BadRequest, "No update available to apply");
    return;
  }
  const auto* user = apiutil::CurrentUser(c);
  const std::string version = manifest->server.version;
  log::Info("Update initiated via UI", {{"version", version}, {"user", user ? user->Email : ""}});
  apiutil::RecordActivity(c, "Server Update Initiated", "Updated to version " + version);
  // The thread captures nothing from the request, since c may be gone before the installation
  // ends. The answer does not wait for the outcome, so a failure shows up in the log alone.
  std::thread([] {
    if (auto applied = Env().applyUpdate(Releases().AvailableVersion()); !applied) {
      log::Error("Failed to apply update via API", {{"error", applied.error()}});
    }
  }).detach();
  restresponse::RestSuccess(c, base::Json{{"message", "Update initiated"}});
}

// The manifest naming the agent version: the held one when it does, else
// the version list's.
base::Result<updater::VersionManifest> AgentManifest(const std::string& version) {
  // With a held manifest naming agent 0.0.12, a request for 0.0.12 is met from it, while 0.0.11
  // goes to the version list.
  if (auto held = Releases().AvailableVersion(); held && held->agent.version == version) return *held;
  return Releases().GetVersionManifestForRevert("", version);
}

void getAgentUpdateBinary(router::RequestContext& c) {
  const std::string version(c.Param("version"));
  const std::string platform(c.Param("platform"));
  if (version.empty() || platform.empty()) {
    RestErrorRespond(c, Code::BadRequest, "version and platform are required");
    return;
  }
  // Both name a file of the cache: anything but a plain name names none.
  if (!updater::IsPlainName(version) || !updater::IsPlainName(platform)) {
    RestErrorRespond(c, Code::NotFound, "Agent binary not found for this version/platform");
    return;
  }
  namespace fs = std::filesystem;
  // With dataDir /data, version 0.0.12 and platform linux-amd64 this is
  // /data/updates/agent/0.0.12/orvalis-agent-linux-amd64.
  const fs::path path = fs::path(Env().dataDir) / "updates" / "agent" / version / ("orvalis-agent-" + platform);
  std::error_code ec;
  bool cached = fs::exists(path, ec);
  // A lookup that fails with an error is not taken for a miss: it fetches nothing and goes on to
  // ServeFile below.
  if (!cached && !ec) {
    auto manifest = AgentManifest(version);
    if (!manifest) {
      log::Warn("Agent version manifest not found", {{"version", version}, {"error", manifest.error()}});
      RestErrorRespond(c, Code::NotFound, "Agent binary not found for this version/platform");
      return;
    }
    auto filled = Env().ensureAgentBinaryCached(*manifest, platform);
    if (!filled) {
      log::Error("Error caching agent binary",
                 {{"version", version}, {"platform", platform}, {"error", filled.error()}});
      RestErrorRespond(c, Code::Internal, "Error caching agent binary", filled.error());
      return;
    }
    restframe::ServeFile(c, *filled);
    return;
  }
  // A cached file is served as it is; its digest was checked when it came.
  restframe::ServeFile(c, path.string());
}

}  // namespace

void agentUpdaterRouter(router::Router& r, const router::HandlerFunc& agentAuth) {
  auto tlsOnly = [](router::RequestContext& c) {
    if (!c.request().tls) c.AbortWithStatus(404);
  };
  // The order matters: tlsOnly aborts a plain request before agentAuth looks at the token.
  r.GET("/agent/update/:version/:platform", {tlsOnly, agentAuth, getAgentUpdateBinary});
}

void TriggerAgentUpdate(const std::string& version) {
  log::Info("Triggering updates for connected agents needing it", {{"version", version}});
  std::vector<std::string> ids = Agents().List();
  if (ids.empty()) return;
  const db::Query& q = *Env().q;
  // A connected agent without a stored row is not in the result and so is not asked.
  auto rows = q.Agent.Where(q.Agent.UUID.In(ids)).Find();
  if (!rows) {
    log::Error("failed to list agents for auto-update", {{"error", rows.error()}});
    return;
  }
  for (const auto& row : *rows) {
    // A row without a version counts as outdated: for 0.0.12, a stored 0.0.12 is skipped, while
    // 0.0.11 and unset are both asked.
    if (row.Version && *row.Version == version) continue;
    // One thread for each agent, so a slow one does not hold up the others; id and version are
    // copied because the rows end with this function.
    std::thread([id = row.UUID, version] {
      auto conn = Agents().Get(id);
      if (!conn) return;
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), Env().agentRequestLimit);
      base::OrderedJson payload;
      payload["version"] = version;
      auto reply = conn->Request(ctx, "agent.update", payload);
      cancel();
      if (!reply) log::Error("failed to trigger agent update", {{"id", id}, {"error", reply.error()}});
    }).detach();
  }
}

void RecordActivityHook(const std::string& action, const std::string& details) {
  apiutil::RecordActivityOf(0, action, details, "", "System");
}

void updaterRouter(router::Router& r, UpdaterRoutesEnv env) {
  // Calling an empty std::function throws, and in the detached thread of postUpdaterApply that
  // would end the process; this default returns an error instead.
  if (!env.applyUpdate) {
    env.applyUpdate = [](std::shared_ptr<const updater::VersionManifest>) -> base::Status {
      return base::Fail("update installation is not available in this build");
    };
  }
  if (!env.ensureAgentBinaryCached) {
    env.ensureAgentBinaryCached = [](const updater::VersionManifest&, const std::string&) -> base::Result<std::string> {
      return base::Fail("agent executables cannot be fetched in this build");
    };
  }
  Env() = std::move(env);
  auto admin = [](router::HandlerFunc f) { return apiutil::adminFunc(std::move(f)); };
  r.GET("/settings/updater/status", {admin(getUpdaterStatus)});
  r.POST("/settings/updater/check", {admin(postUpdaterCheck)});
  r.POST("/settings/updater/apply", {admin(postUpdaterApply)});
}

}  // namespace orvalis::ovrestapi
