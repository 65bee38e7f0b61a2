#pragma once
// Service mode: the process runs under the system's service manager when
// systemd started it with NOTIFY_SOCKET set (Type=notify). Readiness and
// stopping are reported over that socket; without it both are no-ops.
// Main thread only, except NotifyStopping, which any thread may call.

#include <string>

namespace orvalis::svc {

// Detects service mode; true when the process runs as a service.
bool RunIfService(const std::string& name);
bool ServiceRunning();

void NotifyReady();
void NotifyStopping();

}  // namespace orvalis::svc
