#pragma once
// The process entry of the orvalis executable: static initialisation, the
// common set-up of every invocation (Setup), the dispatch of a one-shot
// command (processCommand), and the server path (single-instance check,
// SetupDaemon, wait for a stop, shutdown). Runs on the main thread.

#include <string>

namespace orvalis::app {

// The fixed data directory used when neither -D/--datadir nor
// ORVALIS_DATA_DIR names one.
inline constexpr const char* kDefaultDataDir = "/var/lib/orvalis";

// The data directory in effect (resolved before the command line is parsed).
std::string& DataDir();

int Main(int argc, char** argv);

// The four stop signals (interrupt, terminate, quit, hang-up). Main blocks
// them in every thread for the server's signal-watch thread; code that runs
// without that thread unblocks them on the calling thread so they end the
// process as usual.
void BlockStopSignals();
void UnblockStopSignals();

// Ends the process with `status` after flushing the standard streams,
// without running static destructors: background threads may still use
// process-wide state.
[[noreturn]] void ExitProcess(int status);

}  // namespace orvalis::app
