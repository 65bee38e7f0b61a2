#pragma once
// The service manager behind `orvalis service ...` and the restart of a
// service-run server: systemd, driven through systemctl. The unit directory
// and the systemctl runner are injectable, so tests never touch the host's
// systemd. A Systemd value may be used from one thread at a time.

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace orvalis::svc {

// What a finished systemctl run reports.
struct CommandResult {
  int exit_status = 0;
  std::string out;
  std::string err;
};

// Runs systemctl with `args` (without the program name). Fails only when it
// could not be run or did not end in time; a non-zero exit is a result.
using Runner = std::function<base::Result<CommandResult>(const std::vector<std::string>& args)>;

// The real systemctl: no shell, stdout and stderr captured, the children's
// environment (without the master key), killed after `limit`.
Runner SystemctlRunner(std::chrono::milliseconds limit = std::chrono::seconds(60));

inline constexpr const char* kDefaultUnitDir = "/etc/systemd/system";

struct Definition {
  std::string name;
  std::string display_name;
  std::string description;
  std::string executable;  // absolute path
  std::vector<std::string> arguments;
  // Written as Environment= lines, in order.
  std::vector<std::pair<std::string, std::string>> environment;
};

enum class State { kRunning, kStopped, kUnknown };

class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Status Install(const Definition& def) = 0;
  virtual base::Status Uninstall(const std::string& name) = 0;
  virtual base::Status Start(const std::string& name) = 0;
  virtual base::Status Stop(const std::string& name) = 0;
  // A service that is not installed is an error.
  virtual base::Result<State> Status(const std::string& name) = 0;
  // Asks for a restart and returns at once: the caller may be the service.
  virtual base::Status Restart(const std::string& name) = 0;
};

class Systemd : public Manager {
 public:
  Systemd(std::string unit_dir, Runner runner);
  base::Status Install(const Definition& def) override;
  base::Status Uninstall(const std::string& name) override;
  base::Status Start(const std::string& name) override;
  base::Status Stop(const std::string& name) override;
  base::Result<State> Status(const std::string& name) override;
  base::Status Restart(const std::string& name) override;

 private:
  std::string unitPath(const std::string& name) const;
  base::Result<CommandResult> systemctl(std::vector<std::string> args);

  std::string unit_dir_;
  Runner runner_;
};

// systemd on this host: /etc/systemd/system and the real systemctl.
std::unique_ptr<Manager> HostManager();

// The service handle of a process the service manager started (for the
// restart after an update); null when the process runs interactively.
Manager* Svc();

// A value as systemd's unit syntax reads it back unchanged: inside double
// quotes, with `\` and `"` escaped and `%` doubled. Control characters
// (a line break above all) are refused: they could add directives.
base::Result<std::string> QuoteUnitValue(std::string_view value);

// The text of `def`'s unit file.
base::Result<std::string> UnitFile(const Definition& def);

// One service action ("install", "uninstall", "start", "stop", "status")
// on `manager`, printing its outcome to `out`.
base::Status Handle(Manager& manager, const Definition& def, const std::string& action, std::FILE* out = stdout);

// Refuses to install a service that would not find this process's master
// key: ORVALIS_MASTER_KEY is set but `data_dir`/.master_key does not hold
// it. The service gets no environment of ours, so it would make or use
// another key and read no stored secret.
base::Status CheckMasterKeyForService(const std::string& data_dir);

}  // namespace orvalis::svc
