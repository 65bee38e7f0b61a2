#pragma once
// The commands `service install|uninstall|start|stop|status`: the server
// as the systemd service "orvalis". Main thread only.

#include <cstdio>
#include <string>

#include "internal/base/error.h"
#include "internal/svc/manager.h"

namespace orvalis::app::cmddefs {

// The service definition of `service install`: this executable with `run`,
// and the data directory and control-socket path when they are not the
// defaults, so the service opens the store it was installed for.
svc::Definition ServiceDefinition(const std::string& data_dir, const std::string& default_data_dir);

// Runs `action` on `manager`; install first refuses a master key the
// service would not have.
base::Status ServiceCommand(svc::Manager& manager, const std::string& action, const std::string& data_dir,
                            const std::string& default_data_dir, std::FILE* out = stdout);

}  // namespace orvalis::app::cmddefs
