/*
 * Runs the periodic update cycle and decides in it whether the server installs a release and
 * whether agents are told to update. StartBackgroundUpdater detaches one thread that calls
 * CheckAndApply over and over; each cycle fetches the manifest, then tests the server's and the
 * agents' mode and window separately. The hook and the interval live in one mutex-guarded,
 * process-wide object.
 */
#include "internal/updater/background.h"

#include <cstdio>
#include <mutex>
#include <thread>

#include <date/tz.h>

#include "internal/log/log.h"

namespace orvalis::updater {

namespace {

struct Hooks {
  std::mutex mu;
  TriggerAgentUpdateFunc trigger_agent_update;
  base::Duration check_interval = std::chrono::hours(6);
};

Hooks& H() {
  // Allocated once and never destroyed, so the detached thread can still use the mutex while the
  // process is shutting down.
  static auto* hooks = new Hooks();
  return *hooks;
}

const date::time_zone* LocalZone() {
  try {
    return date::current_zone();
  } catch (...) {
    return date::locate_zone("UTC");
  }
}

}  // namespace

void SetTriggerAgentUpdate(TriggerAgentUpdateFunc hook) {
  std::lock_guard lock(H().mu);
  H().trigger_agent_update = std::move(hook);
}

base::Duration CheckInterval() {
  std::lock_guard lock(H().mu);
  return H().check_interval;
}

void SetCheckInterval(base::Duration interval) {
  std::lock_guard lock(H().mu);
  H().check_interval = interval;
}

bool isInUpdateWindow(std::string_view window_start, base::Time now, const date::time_zone* zone) {
  if (window_start.empty()) return true;
  auto colon = window_start.find(':');
  if (colon == std::string_view::npos || window_start.find(':', colon + 1) != std::string_view::npos) return true;
  int hour = 0;
  int minute = 0;
  std::string h(window_start.substr(0, colon));
  std::string m(window_start.substr(colon + 1));
  if (std::sscanf(h.c_str(), "%d", &hour) != 1 || std::sscanf(m.c_str(), "%d", &minute) != 1) return true;
  if (zone == nullptr) zone = LocalZone();
  auto now_s = std::chrono::floor<std::chrono::seconds>(now);
  auto local = zone->to_local(now_s);
  auto today = std::chrono::floor<date::days>(local);
  auto start_local = today + std::chrono::hours(hour) + std::chrono::minutes(minute);
  // A clock change can make the start time occur twice or not at all, and to_sys would throw
  // without a choice. With earliest, the first of two is taken, and a skipped time becomes the
  // moment of the change.
  auto start = zone->to_sys(start_local, date::choose::earliest);
  auto end = start + std::chrono::hours(1);
  return start <= now && now < end;
}

BackgroundUpdater::BackgroundUpdater(Options options) : options_(std::move(options)) {}

void BackgroundUpdater::CheckAndApply(std::string_view current_version) {
  const ovsettings::UpdaterValues v = options_.values();
  if (!v.Enabled) return;
  auto checked = options_.releases->CheckForUpdates(current_version);
  if (!checked) {
    log::Error("background update check", {{"error", checked.error()}});
    return;
  }
  const base::Time now = options_.clock->Now();
  if (checked->newer && v.Mode == "automatic") {
    if (isInUpdateWindow(v.WindowStart, now, options_.zone)) {
      // A failed install is only logged, so the agent half below still runs in the same cycle.
      if (auto applied = options_.installer->ApplyUpdate(*checked->manifest, true, current_version); !applied) {
        log::Error("apply automatic update", {{"error", applied.error()}});
      }
    } else {
      log::Debug("Skipping automatic update: outside update window", {{"window", v.WindowStart}});
    }
  }
  if (!v.AgentEnabled || v.AgentMode != "automatic") return;
  if (!isInUpdateWindow(v.AgentWindowStart, now, options_.zone)) {
    log::Debug("Skipping automatic agent updates: outside update window", {{"window", v.AgentWindowStart}});
    return;
  }
  const std::string& version = checked->manifest->agent.version;
  log::Info("Triggering automatic agent updates", {{"version", version}});
  // The hook is copied under the lock but called after its release, so a slow hook does not block
  // the setters and may call them itself.
  TriggerAgentUpdateFunc trigger = options_.trigger_agent_update;
  if (!trigger) {
    std::lock_guard lock(H().mu);
    trigger = H().trigger_agent_update;
  }
  if (trigger) trigger(version);
}

bool StartBackgroundUpdater(std::string current_version) {
  if (!ovsettings::CurrentUpdaterValues().Enabled) return false;
  const base::Duration interval = CheckInterval();
  std::thread([current_version = std::move(current_version), interval] {
    BackgroundUpdater updater(BackgroundUpdater::Options{});
    auto cycle = [&] {
      // An exception that left the thread function would terminate the whole process; here it
      // costs one cycle.
      try {
        updater.CheckAndApply(current_version);
      } catch (...) {
        log::LogUnexpected(log::Logger(), "background updater");
      }
    };
    using Steady = std::chrono::steady_clock;
    auto next = Steady::now() + interval;
    cycle();
    for (;;) {
      // Ticks that fell due during a long cycle merge into the latest one,
      // which then runs at once.
      auto now = Steady::now();
      while (next + interval <= now) next += interval;
      std::this_thread::sleep_until(next);
      cycle();
      // Due times advance by whole intervals from the start. With 6 hours and a first cycle of 13,
      // next goes from 6 to 12, the sleep returns at once, and the following cycle is due at 18.
      next += interval;
    }
  }).detach();
  return true;
}

}  // namespace orvalis::updater
