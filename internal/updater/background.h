#pragma once
// The background updater: checks the latest-release manifest at start and
// then every CheckInterval, and by the operator's choice only records what
// it found ("notify") or installs a newer server release by itself within
// a one-hour daily window ("automatic"); the same choice for the agents
// hands the manifest's agent version to the TriggerAgentUpdate hook.
//
// Cycles run one after another on the task's own thread; ticks that fall
// due during a long cycle merge into one. The settings values are read once
// per cycle (ovsettings::CurrentUpdaterValues). The task has no stop: it
// ends with the process.

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/ovsettings/ovsettings.h"
#include "internal/updater/install.h"
#include "internal/updater/releases.h"

namespace date {
class time_zone;
}

namespace orvalis::updater {

// Asks every connected agent whose recorded version differs to update to
// `version`; set once by the REST layer's initialisation.
using TriggerAgentUpdateFunc = std::function<void(const std::string& version)>;
void SetTriggerAgentUpdate(TriggerAgentUpdateFunc hook);

// The period of the task (updater_check_interval), read once when it starts.
base::Duration CheckInterval();
void SetCheckInterval(base::Duration interval);

// Whether `now` lies in the hour that starts at `window_start` ("HH:MM",
// local time in `zone`) today. Empty or unreadable texts mean any time;
// each piece is read as a leading integer, out-of-range values roll over
// as calendar arithmetic does, and the window never wraps past midnight.
bool isInUpdateWindow(std::string_view window_start, base::Time now, const date::time_zone* zone);

class BackgroundUpdater {
 public:
  struct Options {
    Releases* releases = &DefaultReleases();
    Installer* installer = &DefaultInstaller();
    base::Clock* clock = &base::SystemClock();
    const date::time_zone* zone = nullptr;  // null: the server's local zone
    std::function<ovsettings::UpdaterValues()> values = ovsettings::CurrentUpdaterValues;
    TriggerAgentUpdateFunc trigger_agent_update;  // null: the process-wide hook
  };

  explicit BackgroundUpdater(Options options);

  // One cycle.
  void CheckAndApply(std::string_view current_version);

 private:
  Options options_;
};

// Starts the task on the default updater when updates are enabled now;
// returns whether it started.
bool StartBackgroundUpdater(std::string current_version);

}  // namespace orvalis::updater
