#pragma once
// The settings commands of the command line: list the defaults, the stored
// rows, the values a start would apply and the values in the running
// server; save and remove stored values. Each runs in a short-lived command
// process after the registry's Setup; output goes to `out`.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "settingsreg/db/models/app_setting.h"
#include "settingsreg/registry.h"

namespace orvalis::settingsreg {

// Asks the running server for its settings (the control-socket call).
using RunningSettingsCall = std::function<base::Result<std::vector<AppSetting>>()>;

base::Status SaveCommand(Registry& registry, const std::string& setting, const std::string& value, std::FILE* out);
base::Status RemoveCommand(Registry& registry, const std::string& setting, std::FILE* out);
base::Status ListDefaultsCommand(Registry& registry, std::FILE* out);
base::Status ListSavedCommand(Registry& registry, std::FILE* out);
base::Status ListActiveCommand(Registry& registry, std::FILE* out);
// `call` fails with the connection's error when no server answers.
base::Status ListRunningCommand(const RunningSettingsCall& call, std::FILE* out);

// The table of settings, sorted by key.
std::string printSettings(std::vector<AppSetting> settings);

}  // namespace orvalis::settingsreg
