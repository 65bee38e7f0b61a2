/*
 * Turns a service action into one call on the given manager, with a definition built afresh from
 * the executable's path, the data directory and the environment. An install passes the master-key
 * check before the manager is reached, so a refused install changes nothing through it.
 */
#include "cmd/app/cmddefs/service.h"

#include <cstdlib>
#include <filesystem>

namespace orvalis::app::cmddefs {

svc::Definition ServiceDefinition(const std::string& data_dir, const std::string& default_data_dir) {
  svc::Definition def;
  def.name = "orvalis";
  def.display_name = "Orvalis Task Automation";
  def.description = "Orvalis Task Automation Server";
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The error-code overload does not throw; if the link cannot be read, the bare program name
  // stands in for the path.
  def.executable = ec ? "orvalis" : exe.string();
  def.arguments = {"run"};
  if (data_dir != default_data_dir) def.environment.emplace_back("ORVALIS_DATA_DIR", data_dir);
  if (const char* socket = std::getenv("RPC_SOCKET_PATH"); socket != nullptr && *socket != '\0') {
    def.environment.emplace_back("RPC_SOCKET_PATH", socket);
  }
  return def;
}

base::Status ServiceCommand(svc::Manager& manager, const std::string& action, const std::string& data_dir,
                            const std::string& default_data_dir, std::FILE* out) {
  if (action == "install") {
    if (auto key = svc::CheckMasterKeyForService(data_dir); !key) return key;
  }
  return svc::Handle(manager, ServiceDefinition(data_dir, default_data_dir), action, out);
}

}  // namespace orvalis::app::cmddefs
