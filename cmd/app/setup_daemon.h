#pragma once
// The server path: brings up the server's components in their fixed order,
// waits for a stop request (signal, service manager, control method) and
// runs the shutdown sequence. Main thread only.

#include "cmd/app/cli.h"

namespace orvalis::app {

// The restart's first hook, set first in main: the HTTP layer's shutdown
// (once that layer exists).
void SetPreRestartHook();

// Never returns: the process ends with status 0 after the shutdown sequence
// (or 1 when the store cannot be opened).
[[noreturn]] void RunServer(const ParsedCommand& command);

}  // namespace orvalis::app
