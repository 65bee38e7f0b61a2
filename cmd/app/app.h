#pragma once
// The process entry of the orvalis executable: reads the command line,
// prepares the store and runs the server in the foreground until a stop
// signal arrives. Called once from main on the main thread.

#include <string>
#include <vector>

namespace orvalis::app {

// Exit statuses: 0 success, 1 a failed command, 80 a usage error.
inline constexpr int kExitUsage = 80;

// The fixed data directory used when neither -D/--datadir nor
// ORVALIS_DATA_DIR names one.
inline constexpr const char* kDefaultDataDir = "/var/lib/orvalis";

// -D/--datadir (the last one wins), else ORVALIS_DATA_DIR, else the default.
std::string ResolveDataDir(const std::vector<std::string>& args);

int Main(int argc, char** argv);

}  // namespace orvalis::app
