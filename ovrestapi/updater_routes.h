#pragma once
// The web side of the self-updater: the update status (checked first when
// the held manifest is stale), a check now, starting an installation, and
// the two hooks the updater calls: asking connected agents that run
// another version to update, and the activity row of an automatic
// installation.
//
// updaterRouter runs once on the start-up path; handlers run on any
// request thread. The installation and the agent requests run in threads
// of their own; handlers never wait for them.

#include <functional>
#include <memory>
#include <string>

#include "internal/agentmux/manager.h"
#include "internal/base/error.h"
#include "internal/db/gen.h"
#include "internal/updater/releases.h"
#include "restframe/router/router.h"

namespace orvalis::ovrestapi {

struct UpdaterRoutesEnv {
  updater::Releases* releases = nullptr;  // the process's updater when null
  std::string version;                    // the running program's version
  // Installs the manifest's server release and restarts; an error when it
  // cannot.
  std::function<base::Status(std::shared_ptr<const updater::VersionManifest>)> applyUpdate;
  agentmux::Manager* agents = nullptr;  // the process's registry when null
  const db::Query* q = &db::Q;
  std::chrono::milliseconds agentRequestLimit{30'000};
  // Agent executables: the cache lives under <dataDir>/updates/agent.
  std::string dataDir;
  // Fetches and verifies the platform's agent executable of the manifest
  // into the cache; its path.
  std::function<base::Result<std::string>(const updater::VersionManifest&, const std::string& platform)>
      ensureAgentBinaryCached;
};

// GET /settings/updater/status, POST /settings/updater/check and
// /settings/updater/apply, behind the administrator check.
void updaterRouter(router::Router& r, UpdaterRoutesEnv env);

// GET /agent/update/:version/:platform behind `agentAuth` (the agent token
// check), over TLS only: the token would cross a plain listener in clear,
// so there the route answers 404 with an empty body.
void agentUpdaterRouter(router::Router& r, const router::HandlerFunc& agentAuth);

// The updater's agent hook: one request "agent.update" {version} to every
// connected agent whose stored version differs; returns once they are sent
// off. Uses the environment given to updaterRouter.
void TriggerAgentUpdate(const std::string& version);

// The updater's activity hook: a row of user 0 with user agent "System".
void RecordActivityHook(const std::string& action, const std::string& details);

}  // namespace orvalis::ovrestapi
