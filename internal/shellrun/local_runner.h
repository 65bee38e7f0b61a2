#pragma once
// Runs one shell command or script on the server's own host. The child runs
// in a process group of its own; when the context ends (time limit or
// cancel) the whole group is killed and the run ends at once. The child's
// environment is the server's without ORVALIS_MASTER_KEY, plus the
// command's variables. Callable from any thread; calls share nothing.

#include "internal/base/context.h"
#include "internal/shellrun/shell.h"

namespace orvalis::shellrun {

// Exit codes: the process's own when it exited (an error "exit status N"
// when N is not 0), 124 when the context ended first (the context's error),
// -1 when it could not start, was killed by a signal ("signal: killed") or
// the command was refused (bad variable name, no script file).
RunResult RunLocal(const base::Context& ctx, const ShellCommand& cmd, const Privilege& priv);

}  // namespace orvalis::shellrun
