#pragma once
// Set-up of the process-wide logger: records go to standard output at the
// level named by LoggingLevel, each carrying pid, user, app and version.
// Rebuilt only during start-up and in one-shot commands (main thread).

#include <string>

#include "internal/log/log.h"

namespace orvalis::app {

// The level text: "debug", "info", "warn" or "error" (anything else is info).
extern std::string LoggingLevel;

// Builds a stdout logger from LoggingLevel and installs it.
void initLogger();

// Adds pid, user, app=orvalis and version to `base` and installs it.
void setDefaultLogger(log::Sink base);

}  // namespace orvalis::app
