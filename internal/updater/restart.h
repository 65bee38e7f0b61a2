#pragma once
// Restarting the server on an executable: for the control method
// Server.RestartServer, the restart route and an automatic installation.
//
// A restart never leaves the server without listeners: the executable is
// resolved and checked before anything stops; then the HTTP layer stops
// (PreRestart), the control socket closes and its file goes away (so the
// new process does not find its parent there), and the new process starts
// with the same arguments, environment, working directory and standard
// streams, an empty signal mask and no other inherited descriptor. This
// process then ends at once. When the new process cannot start, the
// listeners and the control socket come back and the failure is returned.
// Under a service manager the manager restarts the service instead.
//
// The hooks are set once during start-up, before any thread that restarts
// exists; Restart may then be called from any thread.

#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace orvalis::updater {

struct RestartHooks {
  // The HTTP layer's shutdown (event streams, listeners); may run twice.
  std::function<void()> pre_restart;
  // Closes the control socket and removes its file.
  std::function<void()> close_control_socket;
  // After a failed restart: the listeners from the settings and the control
  // socket again.
  std::function<void()> restore;
  // Asks the service manager for a restart when the process runs as a
  // service; null otherwise.
  std::function<base::Status()> restart_service;
};

struct Spawn {
  std::string path;
  std::vector<std::string> argv;  // program name first
  std::vector<std::string> env;   // NAME=value
};

struct RestartOptions {
  std::function<base::Result<std::string>()> executable_path;
  // Starts the process; a failure leaves this one running.
  std::function<base::Status(const Spawn&)> spawn;
  // Ends this process after a successful spawn.
  std::function<void()> exit;
};

void SetRestartHooks(RestartHooks hooks);
// Sets only the pre-restart hook (the first statement of main).
void SetPreRestart(std::function<void()> pre_restart);
// For tests: the executable lookup, spawner and exit of Restart.
void SetRestartOptionsForTesting(RestartOptions options);

// Restarts on `exe_path`, or on the running executable when empty (its
// path without ".old" when the running file is a backup and that path
// exists). Returns only on failure, or with the service manager's answer.
base::Status Restart(const std::string& exe_path);

// The executable a restart after installing `version` should start: the
// installed file beside this one (getTargetExePath of the running path
// without ".old", with the running and the given version) when it exists;
// otherwise empty, which restarts as Restart("") does.
std::string RestartPathForVersion(const std::string& running_version, const std::string& version);

// Starts `spawn` with posix_spawn: an empty signal mask, the stop signals
// at their defaults, and every descriptor above standard error closed.
base::Status SpawnProcess(const Spawn& spawn);

}  // namespace orvalis::updater
