#pragma once
// Runs one shell command or script on the server's own host. The child runs
// in a process group of its own; when the context ends (time limit or
// cancel) the whole group is killed and the run ends at once. The child's
// environment is the server's without ORVALIS_MASTER_KEY, plus the
// command's variables. Callable from any thread; calls share nothing.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/shellrun/shell.h"

namespace orvalis::shellrun {

// Exit codes: the process's own when it exited (an error "exit status N"
// when N is not 0), 124 when the context ended first (the context's error),
// -1 when it could not start, was killed by a signal ("signal: killed") or
// the command was refused (bad variable name, no script file).
RunResult RunLocal(const base::Context& ctx, const ShellCommand& cmd, const Privilege& priv);

struct ProcessOptions {
  // Added to (or replacing entries of) the server's environment.
  const std::map<std::string, std::string>* env = nullptr;
  std::optional<std::string> working_dir;
  // Written to standard input; without it standard input is /dev/null.
  std::optional<std::string> stdin_text;
  OutputLimit output;
  // Standard error goes into the same pipe as standard output, so both
  // arrive in stdout_data in the order written.
  bool merge_output = false;
};

// The process part of RunLocal: starts `argv` (a bare first element is
// looked up on the program search path) in its own process group with the
// same environment rule, collects its output and reaps it; when the context
// ends the whole group is killed. Exit codes and errors as RunLocal's, and
// a start failure is the error "start PROGRAM: REASON" with exit code -1.
RunResult RunProcess(const base::Context& ctx, std::vector<std::string> argv, const ProcessOptions& options);

}  // namespace orvalis::shellrun
