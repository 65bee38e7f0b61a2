/*
 * Checks the window arithmetic on its own, then whole update cycles against a test update server,
 * and last the refusal to start the task. The cycle tests build a Background, set its values, call
 * CheckAndApply once and look at what reached the server, the restart list, the log and the agent
 * hook. The fake clock stands at 02:30 Berlin time, so the window texts in the tables are chosen
 * around that time.
 */
#include "internal/updater/background.h"

#include <gtest/gtest.h>

#include <date/tz.h>

#include "internal/log/log_capture.h"
#include "internal/ovsettings/ovsettings.h"
#include "internal/updater/test_fixture.h"

namespace orvalis::updater {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Local wall-clock time in Berlin (UTC+1 in winter) as an instant.
base::Time Berlin(int day, int hour, int minute, int second = 0) {
  // December has no clock change in Berlin, so to_sys finds exactly one instant and needs no rule
  // for ambiguous times. Hour 2, minute 30 becomes 01:30 UTC.
  auto local = date::local_days{date::year(2026) / 12 / day} + std::chrono::hours(hour) + std::chrono::minutes(minute) +
               std::chrono::seconds(second);
  return base::Time(date::locate_zone("Europe/Berlin")->to_sys(local));
}

TEST(UpdateWindow, IsOneHourFromTheStartInLocalTime) {
  const date::time_zone* berlin = date::locate_zone("Europe/Berlin");
  struct Case {
    const char* start;
    base::Time now;
    bool inside;
  };
  // The rows probe both edges of the window: the start second is inside, while the second exactly
  // one hour later is outside.
  const Case cases[] = {
      {"02:00", Berlin(26, 2, 0, 0), true},
      {"02:00", Berlin(26, 2, 59, 59), true},
      {"02:00", Berlin(26, 3, 0, 0), false},
      {"02:00", Berlin(26, 1, 59, 59), false},
      {"23:30", Berlin(26, 23, 45), true},
      {"23:30", Berlin(27, 0, 15), false},  // no wrap past midnight
      {"7:05", Berlin(26, 7, 5), true},
      {"07:05", Berlin(26, 7, 5), true},
      {"7:5", Berlin(26, 7, 5), true},
      {"7:5x", Berlin(26, 7, 5), true},
      {"7:5", Berlin(26, 7, 4), false},
      {"12:75", Berlin(26, 13, 20), true},  // rolls over to 13:15
      {"12:75", Berlin(26, 12, 30), false},
      {"24:00", Berlin(26, 0, 0), false},  // the following midnight: never reached today
      {"24:00", Berlin(26, 23, 59), false},
      // Unreadable texts mean any time.
      {"", Berlin(26, 12, 0), true},
      {"07:05:00", Berlin(26, 12, 0), true},
      {"0705", Berlin(26, 12, 0), true},
      {"ab:cd", Berlin(26, 12, 0), true},
      {"07:cd", Berlin(26, 12, 0), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isInUpdateWindow(c.start, c.now, berlin), c.inside)
        << c.start << " at " << date::format("%F %T", date::make_zoned(berlin, std::chrono::floor<std::chrono::seconds>(c.now)));
  }
}

// A background updater over the install fixture: its update server also
// offers the latest-release manifest naming the new executable.
struct Background {
  // Members are initialised in this order, and later ones take addresses or settings from earlier
  // ones: releases needs f and clock, and updater needs releases, installer and clock. Moving a
  // member up would hand out objects that do not exist yet.
  Fixture f;
  base::FakeClock clock{Berlin(26, 2, 30)};
  Releases releases{[&] {
    Releases::Options o;
    o.clock = &clock;
    o.http = NewUpdateRunner(webtaskrun::TestCert().cert_pem);
    o.manifest_url = f.server.URL("/latest.json");
    return o;
  }()};
  Installer installer{f.Options()};
  ovsettings::UpdaterValues values;
  std::vector<std::string> agent_updates;
  // The values callback reads the member through this, so a test can change values after
  // construction and the next cycle sees it. Passing a hook here also keeps the process-wide one
  // out of these tests.
  BackgroundUpdater updater{BackgroundUpdater::Options{
      &releases, &installer, &clock, date::locate_zone("Europe/Berlin"), [this] { return values; },
      [this](const std::string& version) { agent_updates.push_back(version); }}};

  Background() {
    // The manifest is served only from here on, after the members exist; that is early enough
    // because the tests run their first check later.
    VersionManifest m = f.Manifest(f.Binary());
    m.agent.version = "0.0.12";
    f.server.SetDocument("/latest.json", base::DumpJson(ToJson(m)));
  }
};

TEST(CheckAndApply, InstallsOnlyInAutomaticModeWithinTheWindow) {
  struct Case {
    std::string name;
    std::string mode;
    std::string window;
    std::string running_version;
    bool installs;
    std::string log;  // a message that must be logged
  };
  // At 02:30 the window "02:00" is open and "03:00" is not. The mode is compared exactly, so
  // "Automatic" with a capital letter installs nothing.
  const Case cases[] = {
      {"automatic, any time", "automatic", "", "0.0.38", true, "Applying update"},
      {"automatic, in the window", "automatic", "02:00", "0.0.38", true, "Applying update"},
      {"automatic, outside the window", "automatic", "03:00", "0.0.38", false,
       "Skipping automatic update: outside update window"},
      {"Automatic is notify", "Automatic", "", "0.0.38", false, "Checking for updates"},
      {"notify", "notify", "", "0.0.38", false, "Checking for updates"},
      {"up to date", "automatic", "", "0.0.39", false, "Checking for updates"},
      {"development build", "automatic", "", "dev", false, "Checking for updates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Background b;
    b.values.Mode = c.mode;
    b.values.WindowStart = c.window;
    log::CaptureLog captured;
    b.updater.CheckAndApply(c.running_version);
    EXPECT_EQ(b.f.restarts.size(), c.installs ? 1u : 0u);
    // Counting requests for the executable shows that a cycle which must not install does not even
    // download it.
    EXPECT_EQ(b.f.server.RequestCount("/bin/orvalis"), c.installs ? 1u : 0u);
    EXPECT_TRUE(captured.Contains(c.log));
    // The check records the version it found in every row, including those that install nothing.
    EXPECT_NE(b.releases.AvailableVersion(), nullptr);
    EXPECT_TRUE(b.agent_updates.empty());  // agents stay in "notify"
  }
}

TEST(CheckAndApply, TheAgentHalfRunsOnEveryCheckThatGotAManifest) {
  struct Case {
    std::string name;
    bool agent_enabled;
    std::string agent_mode;
    std::string agent_window;
    std::vector<std::string> updates;
  };
  // The server runs the version on offer here, so a call to the hook shows that agent updates do
  // not depend on a newer server release.
  const Case cases[] = {
      {"automatic", true, "automatic", "", {"0.0.12"}},
      {"in the window", true, "automatic", "02:00", {"0.0.12"}},
      {"outside the window", true, "automatic", "04:00", {}},
      {"notify", true, "notify", "", {}},
      {"agent updates off", false, "automatic", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Background b;
    b.values.AgentEnabled = c.agent_enabled;
    b.values.AgentMode = c.agent_mode;
    b.values.AgentWindowStart = c.agent_window;
    b.updater.CheckAndApply("0.0.39");  // the server itself is up to date
    EXPECT_EQ(b.agent_updates, c.updates);
  }
}

TEST(CheckAndApply, AFailedCheckOrDisabledUpdatesDoNothingMore) {
  Background failing;
  failing.values.Mode = "automatic";
  failing.values.AgentMode = "automatic";
  // The window is left alone in this test: the failed check must end the cycle before either half
  // looks at its mode.
  failing.releases.SetManifestURL(failing.f.server.URL("/status/500"));
  log::CaptureLog captured;
  failing.updater.CheckAndApply("0.0.38");
  EXPECT_TRUE(captured.Contains("background update check"));
  EXPECT_TRUE(failing.agent_updates.empty());
  EXPECT_TRUE(failing.f.restarts.empty());

  Background disabled;
  disabled.values.Enabled = false;
  disabled.values.Mode = "automatic";
  disabled.values.AgentMode = "automatic";
  disabled.updater.CheckAndApply("0.0.38");
  // No request at all means the switch is tested before the check, not merely before the install.
  EXPECT_EQ(disabled.f.server.RequestCount(), 0u);
  EXPECT_TRUE(disabled.agent_updates.empty());
}

TEST(StartBackgroundUpdater, StartsNoTaskWhenUpdatesAreOffAtStart) {
  // The settings are process-wide, so they are reset before and after the test to keep the
  // switched-off state away from other tests.
  ovsettings::ResetForTesting();
  {
    // The inner block releases the settings lock before StartBackgroundUpdater reads the updater
    // values.
    std::unique_lock lock(ovsettings::OvSettingsLock());
    ovsettings::OvSettings().UpdaterEnabled = false;
    ovsettings::SyncUpdaterSettings();
  }
  // Only the refusal is tried here, because a started task runs on a detached thread that could
  // not be stopped again.
  EXPECT_FALSE(StartBackgroundUpdater("0.0.38"));
  ovsettings::ResetForTesting();
}

}  // namespace
}  // namespace orvalis::updater
