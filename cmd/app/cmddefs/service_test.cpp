/*
 * Checks which settings the service definition carries and that an install is refused when the
 * master key exists only in the caller's environment. The second test drives a real manager with a
 * temporary unit directory and a stub command runner, so the unit text can be read back from disk.
 */
#include "cmd/app/cmddefs/service.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace orvalis::app::cmddefs {
namespace {

TEST(ServiceCommand, DefinitionCarriesWhatIsNotTheDefault) {
  // A value inherited from the calling shell would add an entry and break the check for an empty
  // environment below.
  unsetenv("RPC_SOCKET_PATH");
  auto plain = ServiceDefinition("/var/lib/orvalis", "/var/lib/orvalis");
  EXPECT_EQ(plain.name, "orvalis");
  EXPECT_EQ(plain.display_name, "Orvalis Task Automation");
  EXPECT_EQ(plain.description, "Orvalis Task Automation Server");
  EXPECT_EQ(plain.arguments, std::vector<std::string>{"run"});
  EXPECT_EQ(plain.executable, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_TRUE(plain.environment.empty());

  setenv("RPC_SOCKET_PATH", "/run/o/rpc.sock", 1);
  auto moved = ServiceDefinition("/srv/orvalis", "/var/lib/orvalis");
  unsetenv("RPC_SOCKET_PATH");
  using Env = std::vector<std::pair<std::string, std::string>>;
  // The comparison covers order too: the data directory comes before the socket path.
  EXPECT_EQ(moved.environment, (Env{{"ORVALIS_DATA_DIR", "/srv/orvalis"}, {"RPC_SOCKET_PATH", "/run/o/rpc.sock"}}));
}

TEST(ServiceCommand, InstallRefusesAMasterKeyTheServiceWouldNotHave) {
  testutil::TempDir data;
  testutil::TempDir units;
  int calls = 0;
  // The runner starts no process; it counts the calls and answers each with a default result.
  svc::Systemd manager(units.path(), [&calls](const std::vector<std::string>&) -> base::Result<svc::CommandResult> {
    ++calls;
    return svc::CommandResult{};
  });
  // Long enough that no random temp path in the unit can hold it by chance.
  const std::string key = "master-key-under-test-4f1c";
  setenv("ORVALIS_MASTER_KEY", key.c_str(), 1);
  auto refused = ServiceCommand(manager, "install", data.path(), "/var/lib/orvalis");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("ORVALIS_MASTER_KEY is set but " + data.Join(".master_key")));
  // No command run and no unit file written: the refusal came before the manager did any work.
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(std::filesystem::exists(units.Join("orvalis.service")));

  // With the same key in the data directory's file, the second install passes although the
  // variable is still set.
  std::ofstream(data.Join(".master_key")) << key;
  std::FILE* sink = std::fopen("/dev/null", "w");
  EXPECT_TRUE(ServiceCommand(manager, "install", data.path(), "/var/lib/orvalis", sink).has_value());
  std::fclose(sink);
  unsetenv("ORVALIS_MASTER_KEY");
  std::ifstream unit(units.Join("orvalis.service"));
  std::string text((std::istreambuf_iterator<char>(unit)), {});
  EXPECT_EQ(text.find(key), std::string::npos) << "the key never goes into the unit";
  EXPECT_NE(text.find("Environment=\"ORVALIS_DATA_DIR=" + data.path() + "\""), std::string::npos) << text;
}

}  // namespace
}  // namespace orvalis::app::cmddefs
