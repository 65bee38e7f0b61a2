#pragma once
// The settings registry: named runtime settings, each a getter and a setter
// over a value that lives in its owning component. Saved values are text in
// `app_settings` and are applied through the setters once, at start-up
// (Setup). The registry also answers the control-socket method
// "SettingsListRunningCommand.GetRunningSettings".
//
// Settings() is the one registry of the process; the free functions below
// act on it. Register every setting on the start-up thread before Setup;
// afterwards any thread may read (GetSetting, SettingsVars,
// GetRunningSettings). Getters run under the registry's read lock and may be
// called from any thread; neither getters nor setters may register settings.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/rpc/service_table.h"
#include "settingsreg/db/app_settings_db.h"
#include "settingsreg/db/models/app_setting.h"

namespace orvalis::settingsreg {

struct Setting {
  // Checks the text and applies it, or refuses it and changes nothing.
  std::function<base::Status(std::string_view value)> SetFunc;
  // The current value as text.
  std::function<std::string()> GetFunc;
  std::string Name;  // compared exactly
  std::string Description;
};

// A duration setting's variable; read and written as one atomic value.
using DurationVar = std::atomic<base::Duration>;

struct SettingsOptions {
  // The control-socket path; empty: no control-socket service.
  std::string RpcSocketPathToListRunningSettings;
  // When given, receives a copy of SettingsVars().
  std::map<std::string, std::string>* CommandLineVars = nullptr;
};

inline constexpr const char* kRunningSettingsService = "SettingsListRunningCommand";
inline constexpr const char* kRunningSettingsMethod = "GetRunningSettings";

class Registry {
 public:
  // `services` is where Setup registers the running-settings method; the
  // registry must outlive every call made through that table.
  explicit Registry(rpc::ServiceTable& services);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Refuses an entry without a name, getter or setter, and a name already
  // registered ("setting %s registered twice"): a programming error that the
  // start-up must stop on.
  [[nodiscard]] base::Status RegisterSetting(Setting s);
  // Getter: the variable in full duration text ("1m30s"); setter: reads
  // duration text, or returns the reading's refusal and leaves it alone.
  [[nodiscard]] base::Status RegisterDurationSetting(std::string name, std::string description, DurationVar& prop);

  // "Setting %s not found" for an unknown name.
  base::Result<std::shared_ptr<const Setting>> GetSetting(std::string_view name) const;
  // Applies `value` through the setter, then stores it as given. When the
  // store refuses the write, the previous value is put back before the
  // store's error is returned, so this process and the store agree.
  base::Status SetSetting(std::string_view setting_name, std::string_view value);
  // Name -> current text.
  std::map<std::string, std::string> SettingsVars() const;
  // Rebuilds the defaults snapshot and applies the stored values; refused
  // rows are reported together as "errors setting settings: ...".
  base::Status RetrieveAppSettings();
  // Opens the store handle on `settings_file_name`, registers the
  // running-settings method (when a socket path is given), copies the
  // variables and applies the stored values.
  base::Status Setup(const std::string& settings_file_name, const SettingsOptions& options);

  // Every setting in registration order with its current value.
  std::vector<AppSetting> GetRunningSettings() const;
  // Every setting with its value from before the stored values were applied.
  std::vector<AppSetting> DefaultSettings() const;
  // The socket path given to Setup.
  std::string SocketPath() const;
  // The store handle opened by Setup; null before it, or when opening failed.
  std::shared_ptr<AppSettingsDB> Store() const;

 private:
  std::shared_ptr<const Setting> FindLocked(std::string_view name) const;

  rpc::ServiceTable& services_;

  mutable std::shared_mutex settings_lock_;
  std::vector<std::shared_ptr<const Setting>> settings_;

  // Written during Setup; read afterwards from any thread.
  mutable std::mutex setup_lock_;
  std::vector<AppSetting> default_settings_;
  std::string socket_path_;
  std::shared_ptr<AppSettingsDB> store_;
};

// The process-wide registry; its Setup registers on rpc::Services().
Registry& Settings();

[[nodiscard]] base::Status RegisterSetting(Setting s);
[[nodiscard]] base::Status RegisterDurationSetting(std::string name, std::string description, DurationVar& prop);
base::Result<std::shared_ptr<const Setting>> GetSetting(std::string_view name);
base::Status SetSetting(std::string_view setting_name, std::string_view value);
std::map<std::string, std::string> SettingsVars();
base::Status RetrieveAppSettings();
base::Status Setup(const std::string& settings_file_name, const SettingsOptions& options);
std::vector<AppSetting> GetRunningSettings();

}  // namespace orvalis::settingsreg
