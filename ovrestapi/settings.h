#pragma once
// The administrator's routes for the server-settings row: the server
// address, outgoing e-mail and SMS with a test send each, system alert
// recipients, branding, the update policy, a read-only summary, the list of
// running runtime settings (secrets masked), and three control actions
// (restart the listeners, restart the server, shut it down). The listener
// and TLS routes of settingsnetworkapi are registered from here.
//
// No answer carries a stored secret. A test send uses a stored secret only
// toward the destination it was stored for; anything else has to carry its
// own password or token.
//
// settingsRouter runs once on the start-up path; handlers run on any
// request thread. Control actions answer first and act in a thread of
// their own.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/db/gen.h"
#include "internal/notifier/notifier.h"
#include "restframe/router/router.h"
#include "settingsreg/db/models/app_setting.h"

namespace orvalis::ovrestapi {

struct SettingsEnv {
  const db::Query* q = &db::Q;
  std::function<base::Status(const notifier::EmailConfig&, const std::vector<std::string>& to,
                             const std::string& subject, const std::string& plain)>
      sendEmail;
  std::function<base::Status(const notifier::SMSConfig&, const std::vector<std::string>& to,
                             const std::string& message)>
      sendSMS;
  std::function<std::string()> serverStatus;
  std::function<base::Result<std::vector<settingsreg::AppSetting>>()> runningSettings;
  // After a successful updater save, outside the row's write lock.
  std::function<void()> syncUpdater;
  // Closes every event stream; how many uids were signalled.
  std::function<int()> closeStreams;
  std::function<base::Status()> restartNetwork;
  // Restarts the running executable (the updater's restart).
  std::function<base::Status()> restart;
  // The server's stop signal: the normal shutdown sequence follows.
  std::function<void()> stop;
  std::chrono::milliseconds shutdownDelay{200};
};

// Every route behind the administrator check; empty hooks of `env` get the
// process's defaults (senders on the real network, the runtime settings
// registry, the server status).
void settingsRouter(router::Router& r, SettingsEnv env);

// "+1" and ten digits, "+" and eleven digits starting with 1, else the
// trimmed text as typed.
std::string NormalizeTestNumber(std::string_view number);

}  // namespace orvalis::ovrestapi
