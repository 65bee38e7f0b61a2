/*
 * Builds the process-wide log sink and installs it. The level text is read when initLogger runs,
 * so a later change of LoggingLevel takes effect only after another call.
 */
#include "cmd/app/logger.h"

#include <pwd.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "pkg/buildinfo/buildinfo.h"

namespace orvalis::app {

std::string LoggingLevel = "info";

namespace {

std::string CurrentUserName() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // The reentrant lookup keeps its strings in `buf`, so the name is copied out before returning.
  // An unknown user id yields an empty name.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  return found->pw_name != nullptr ? found->pw_name : "";
}

}  // namespace

void initLogger() {
  log::Sink sink;
  sink.level = log::ParseLevel(LoggingLevel);
  sink.write = log::StdoutWriter();
  setDefaultLogger(std::move(sink));
}

void setDefaultLogger(log::Sink base) {
  log::Attrs defaults = {
      {"pid", static_cast<std::int64_t>(getpid())},
      {"user", CurrentUserName()},
      {"app", "orvalis"},
      {"version", std::string(buildinfo::Version)},
  };
  // The caller's own defaults go after the four standard ones, so those lead each record.
  defaults.insert(defaults.end(), base.defaults.begin(), base.defaults.end());
  base.defaults = std::move(defaults);
  log::InstallDefault(std::make_shared<const log::Sink>(std::move(base)));
}

}  // namespace orvalis::app
