/*
 * Keeps a list of named settings whose values live in other components and are reached through
 * getter and setter callbacks. Setup opens the store, offers the listing method, copies the
 * current values out and ends in RetrieveAppSettings, which snapshots the values and then applies
 * the stored rows through the setters. SetSetting runs the other way at runtime: setter first,
 * then the store. Two locks split the state: settings_lock_ for the list, setup_lock_ for the
 * snapshot, socket path and store pointer. Where both are held, settings_lock_ is taken first. The
 * free functions at the end forward to the process-wide instance.
 */
#include "settingsreg/registry.h"

#include <utility>

#include "internal/base/duration.h"
#include "internal/base/text.h"
#include "internal/log/log.h"

namespace orvalis::settingsreg {

namespace {

base::Error NotFound(std::string_view name) { return base::Errorf("Setting {} not found", name); }

const base::Error kNoStore("app settings store is not open");

}  // namespace

Registry::Registry(rpc::ServiceTable& services) : services_(services) {}

base::Status Registry::RegisterSetting(Setting s) {
  // Checked at registration because the other methods call GetFunc and SetFunc without testing
  // them, and calling an empty std::function throws.
  if (s.Name.empty() || !s.SetFunc || !s.GetFunc) {
    return base::Fail(base::Errorf("setting {} needs a name, a getter and a setter", base::Quote(s.Name)));
  }
  // Exclusive from the duplicate check through the push_back, so two threads can't both find the
  // name free and add it.
  std::unique_lock lock(settings_lock_);
  // A second entry under one name would be unreachable by lookups and stored
  // values while still being listed; refuse it at start-up instead.
  if (FindLocked(s.Name)) return base::Fail(base::Errorf("setting {} registered twice", s.Name));
  settings_.push_back(std::make_shared<const Setting>(std::move(s)));
  return base::Ok();
}

base::Status Registry::RegisterDurationSetting(std::string name, std::string description, DurationVar& prop) {
  Setting s;
  s.Name = std::move(name);
  s.Description = std::move(description);
  // Both callbacks hold a reference to `prop`, not a copy, so the variable must outlive the
  // registry.
  s.GetFunc = [&prop] { return base::FormatDuration(prop.load()); };
  s.SetFunc = [&prop](std::string_view value) -> base::Status {
    auto d = base::ParseDuration(value);
    if (!d) return base::Fail(d.error());
    // Reached after a successful parse, so refused text leaves the variable as it was.
    prop.store(*d);
    return base::Ok();
  };
  return RegisterSetting(std::move(s));
}

// The caller must hold settings_lock_, shared or exclusive. The returned pointer shares ownership,
// so the entry stays usable after the lock is released, as SetSetting relies on.
std::shared_ptr<const Setting> Registry::FindLocked(std::string_view name) const {
  for (const auto& s : settings_) {
    if (s->Name == name) return s;
  }
  return nullptr;
}

base::Result<std::shared_ptr<const Setting>> Registry::GetSetting(std::string_view name) const {
  std::shared_lock lock(settings_lock_);
  auto s = FindLocked(name);
  if (!s) return base::Fail(NotFound(name));
  return s;
}

base::Status Registry::SetSetting(std::string_view setting_name, std::string_view value) {
  auto setting = GetSetting(setting_name);
  if (!setting) return base::Fail(setting.error());
  // Looked up before the setter runs, so a missing store is reported with the running value
  // untouched.
  auto store = Store();
  if (!store) return base::Fail(kNoStore);
  const Setting& s = **setting;
  // Kept as text so that the setter itself can undo the change. With 30s running and "90s"
  // requested, a failed save passes "30s" back to SetFunc.
  std::string previous = s.GetFunc();
  if (auto applied = s.SetFunc(value); !applied) return applied;
  auto saved = store->Save(s.Name, value);
  if (!saved) {
    // A failed rollback is logged and not returned; the caller gets the save error, which is the
    // cause.
    if (auto restored = s.SetFunc(previous); !restored) {
      log::Warn("restore setting after failed save", {{"setting", s.Name}, {"error", restored.error()}});
    }
    return saved;
  }
  return base::Ok();
}

std::map<std::string, std::string> Registry::SettingsVars() const {
  std::shared_lock lock(settings_lock_);
  std::map<std::string, std::string> vars;
  for (const auto& s : settings_) vars[s->Name] = s->GetFunc();
  return vars;
}

base::Status Registry::RetrieveAppSettings() {
  // Held until the end because FindLocked is called for the rows below. The setters therefore run
  // under it, and one that registered a setting would block on its own thread's lock.
  std::shared_lock lock(settings_lock_);
  std::vector<AppSetting> defaults;
  defaults.reserve(settings_.size());
  for (const auto& s : settings_) defaults.push_back(AppSetting{s->Name, s->GetFunc(), s->Description});
  std::shared_ptr<AppSettingsDB> store;
  {
    std::lock_guard setup(setup_lock_);
    // Replaced before the store is checked or read, so the snapshot is renewed even when this call
    // then fails.
    default_settings_ = std::move(defaults);
    store = store_;
  }
  if (!store) return base::Fail(kNoStore);

  auto rows = store->All();
  if (!rows) return base::Fail(base::Wrap(rows.error(), "Error getting app settings"));
  std::string failures;
  for (const auto& row : *rows) {
    auto s = FindLocked(row.key);
    if (!s) continue;  // a setting this version no longer has
    // A refused row adds a line to the report and the loop goes on, so one bad value doesn't keep
    // later rows from being applied.
    if (auto applied = s->SetFunc(row.value); !applied) {
      failures += base::Wrap(applied.error(), "Error setting setting " + row.key).message() + "\n";
    }
  }
  if (!failures.empty()) return base::Fail("errors setting settings: " + failures);
  return base::Ok();
}

base::Status Registry::Setup(const std::string& settings_file_name, const SettingsOptions& options) {
  auto store = AppSettingsDB::Open(settings_file_name);
  // Returns before any member is written, so a failed open leaves no socket path, service or
  // copied variables behind.
  if (!store) return base::Fail(store.error());
  {
    std::lock_guard setup(setup_lock_);
    store_ = *store;
  }
  if (!options.RpcSocketPathToListRunningSettings.empty()) {
    {
      std::lock_guard setup(setup_lock_);
      socket_path_ = options.RpcSocketPathToListRunningSettings;
    }
    // Registered once per process; a second Setup finds it there already.
    (void)services_.Register(kRunningSettingsService,
                             {{kRunningSettingsMethod, [this](const base::Json&) -> base::Result<base::Json> {
                                 // Runs on each request and reads the getters then, so the reply
                                 // shows values changed since Setup.
                                 base::Json reply = base::Json::array();
                                 for (const auto& s : GetRunningSettings()) {
                                   reply.push_back({{"key", s.key}, {"value", s.value}, {"description", s.description}});
                                 }
                                 return reply;
                               }}});
  }
  if (options.CommandLineVars != nullptr) {
    // Runs before the stored rows are applied, so the map receives the values from before them.
    // Names already in the map are overwritten and its other entries stay.
    for (auto& [name, value] : SettingsVars()) (*options.CommandLineVars)[name] = std::move(value);
  }
  return RetrieveAppSettings();
}

std::vector<AppSetting> Registry::GetRunningSettings() const {
  std::shared_lock lock(settings_lock_);
  std::vector<AppSetting> out;
  out.reserve(settings_.size());
  for (const auto& s : settings_) out.push_back(AppSetting{s->Name, s->GetFunc(), s->Description});
  return out;
}

std::vector<AppSetting> Registry::DefaultSettings() const {
  std::lock_guard setup(setup_lock_);
  return default_settings_;
}

std::string Registry::SocketPath() const {
  std::lock_guard setup(setup_lock_);
  return socket_path_;
}

std::shared_ptr<AppSettingsDB> Registry::Store() const {
  std::lock_guard setup(setup_lock_);
  return store_;
}

Registry& Settings() {
  static Registry registry(rpc::Services());
  return registry;
}

base::Status RegisterSetting(Setting s) { return Settings().RegisterSetting(std::move(s)); }
base::Status RegisterDurationSetting(std::string name, std::string description, DurationVar& prop) {
  return Settings().RegisterDurationSetting(std::move(name), std::move(description), prop);
}
base::Result<std::shared_ptr<const Setting>> GetSetting(std::string_view name) { return Settings().GetSetting(name); }
base::Status SetSetting(std::string_view setting_name, std::string_view value) {
  return Settings().SetSetting(setting_name, value);
}
std::map<std::string, std::string> SettingsVars() { return Settings().SettingsVars(); }
base::Status RetrieveAppSettings() { return Settings().RetrieveAppSettings(); }
base::Status Setup(const std::string& settings_file_name, const SettingsOptions& options) {
  return Settings().Setup(settings_file_name, options);
}
std::vector<AppSetting> GetRunningSettings() { return Settings().GetRunningSettings(); }

}  // namespace orvalis::settingsreg
