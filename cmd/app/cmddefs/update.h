#pragma once
// The release commands: `update check`, `update apply`, `version list`,
// `version revert`, and the agent commands of agents.h. The update
// commands ask the running server for the manifest first and fetch it
// themselves when no server answers; installations run in this process,
// which replaces the executable on disk, and then ask the server to restart
// on it. Main thread only.

#include <cstdio>
#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/updater/install.h"
#include "internal/updater/releases.h"

namespace orvalis::app::cmddefs {

struct ReleaseCommands {
  // One control-socket call ("Server.CheckForUpdates", argument).
  std::function<base::Result<base::Json>(const std::string& method, const base::Json& argument)> call;
  updater::Releases* releases = nullptr;
  updater::Installer* installer = nullptr;
  // Writes the command line's activity row (user 0); a failure is ignored.
  std::function<base::Status(const std::string& action, const std::string& details)> record_activity;
  std::string version;  // the running program's
  std::FILE* out = stdout;
};

// The process's own: the control socket, the default updater, the store in
// `data_dir` for the activity rows, the build's version.
ReleaseCommands DefaultReleaseCommands(const std::string& data_dir);

// Writes an activity row of user 0 without client address or user agent to
// the store in `data_dir`, opened for this alone: command processes never
// open the store (a store that cannot be opened is an error, never the end
// of the process).
base::Status RecordCLIActivity(const std::string& data_dir, const std::string& action, const std::string& details);

base::Status UpdateCheckCommand(const ReleaseCommands& c);
base::Status UpdateApplyCommand(const ReleaseCommands& c);
base::Status VersionListCommand(const ReleaseCommands& c);
base::Status VersionRevertCommand(const ReleaseCommands& c, const std::string& version);

}  // namespace orvalis::app::cmddefs
