/*
 * Implements the settings commands on top of the registry and its store, reporting each outcome
 * both as text on `out` and as a status. The listing commands collect rows, complete them from the
 * registered settings where needed, and pass them through printSettings, so all tables share one
 * order and layout.
 */
#include "settingsreg/commands.h"

#include <algorithm>

#include "internal/base/console_table.h"

namespace orvalis::settingsreg {

namespace {

// Writes the error's text on a line of its own and hands the error back.
base::Status Printed(std::FILE* out, base::Error error) {
  std::fprintf(out, "%s\n", error.message().c_str());
  return base::Fail(std::move(error));
}

// Fails when the registry has no open store. It prints nothing itself, and the list commands using
// it pass the error on through their status alone.
base::Result<std::vector<AppSetting>> Saved(Registry& registry) {
  auto store = registry.Store();
  if (!store) return base::Fail("Error getting saved settings: app settings store is not open");
  auto rows = store->All();
  if (!rows) return base::Fail(base::Wrap(rows.error(), "Error getting saved settings"));
  return *rows;
}

}  // namespace

std::string printSettings(std::vector<AppSetting> settings) {
  // The vector was taken by value, so sorting leaves the caller's rows in their order.
  std::sort(settings.begin(), settings.end(), [](const AppSetting& a, const AppSetting& b) { return a.key < b.key; });
  std::vector<std::vector<std::string>> rows;
  for (const auto& s : settings) rows.push_back({s.key, s.value, s.description});
  return base::RenderTable({"Setting", "Value", "Description"}, rows);
}

base::Status SaveCommand(Registry& registry, const std::string& setting, const std::string& value, std::FILE* out) {
  if (auto saved = registry.SetSetting(setting, value); !saved) return Printed(out, saved.error());
  std::fprintf(out, "Setting %s saved to %s\n", setting.c_str(), value.c_str());
  return base::Ok();
}

base::Status RemoveCommand(Registry& registry, const std::string& setting, std::FILE* out) {
  // The name must be registered before the store is touched, so a leftover row under an unknown
  // key is refused here.
  if (auto found = registry.GetSetting(setting); !found) return Printed(out, found.error());
  auto store = registry.Store();
  if (!store) return Printed(out, base::Error("Error deleting setting " + setting + ": app settings store is not open"));
  // Delete also succeeds when there was no row, so the command then reports the setting as removed
  // too.
  if (auto deleted = store->Delete(setting); !deleted) {
    return Printed(out, base::Wrap(deleted.error(), "Error deleting setting " + setting));
  }
  std::fprintf(out, "Setting %s removed\n", setting.c_str());
  return base::Ok();
}

base::Status ListDefaultsCommand(Registry& registry, std::FILE* out) {
  std::fputs(printSettings(registry.DefaultSettings()).c_str(), out);
  return base::Ok();
}

base::Status ListSavedCommand(Registry& registry, std::FILE* out) {
  auto rows = Saved(registry);
  if (!rows) return base::Fail(rows.error());
  for (auto& row : *rows) {
    // Stored rows carry no description; an unregistered key keeps its blank one.
    if (auto s = registry.GetSetting(row.key)) row.description = (*s)->Description;
  }
  std::fputs(printSettings(*rows).c_str(), out);
  return base::Ok();
}

base::Status ListActiveCommand(Registry& registry, std::FILE* out) {
  auto rows = Saved(registry);
  if (!rows) return base::Fail(rows.error());
  // Starts from the defaults and overlays stored values: a default of 30s with a stored 90s lists
  // as 90s. The stored text is not parsed here.
  auto active = registry.DefaultSettings();
  for (const auto& row : *rows) {
    auto s = registry.GetSetting(row.key);
    // A stored row without a registered setting is left out of the active list.
    if (!s) continue;
    for (auto& entry : active) {
      if (entry.key == row.key) {
        entry.value = row.value;
        entry.description = (*s)->Description;
      }
    }
  }
  std::fputs(printSettings(active).c_str(), out);
  return base::Ok();
}

base::Status ListRunningCommand(const RunningSettingsCall& call, std::FILE* out) {
  auto running = call();
  if (!running) return Printed(out, running.error());
  std::fputs(printSettings(*running).c_str(), out);
  return base::Ok();
}

}  // namespace orvalis::settingsreg
