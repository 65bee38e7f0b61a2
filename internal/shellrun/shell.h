#pragma once
// What a shell runner is asked to run and what it gives back. Shared by the
// local runner (local_runner.h), the SSH runner (ssh_runner.h) and the agent
// runner. Plain values: copy freely, share between threads only for reading.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/shellrun/truncate.h"

namespace orvalis::shellrun {

inline constexpr std::string_view kDefaultShellPath = "/bin/sh";

// One command or script, as a step (or a connection test) describes it.
struct ShellCommand {
  // Empty leaves the choice to an agent; the local and SSH runners then
  // start kDefaultShellPath.
  std::string shell_path{kDefaultShellPath};
  // Exactly "script" runs script_text; any other value runs command.
  std::string run_mode;
  std::optional<std::string> command;
  std::optional<std::string> script_text;
  std::optional<std::string> working_dir;
  // Names must match [A-Za-z_][A-Za-z0-9_]*; an entry with an empty name is
  // never exported. Absent and empty maps behave alike here.
  std::optional<std::map<std::string, std::string>> env;
  // How much of each output stream is collected and kept.
  OutputLimit output;
};

// sudo and run-as settings of a shell connection.
struct Privilege {
  bool sudo = false;
  std::optional<std::string> run_as_user;
  std::optional<std::string> sudo_password;
};

// Exit codes of the runners besides the process's own.
inline constexpr int kExitNotRun = -1;    // not started, or no exit status known
inline constexpr int kExitTimedOut = 124;  // the context ended (time limit or cancel)
inline constexpr int kExitBadConfig = 1;   // SSH connection settings unusable

struct RunResult {
  int exit_code = 0;
  StreamOutput stdout_data;
  StreamOutput stderr_data;
  // Absent on success. A non-zero exit status is an error too ("exit status
  // N" locally, "Process exited with status N..." over SSH); when the
  // context ended it is the context's error ("context deadline exceeded" or
  // "context canceled").
  std::optional<base::Error> error;
  // True when the process ran to its end and reported an exit status (any
  // status): its exit code is then the outcome, and `error` only restates a
  // non-zero code. False for a process that never started, was killed, or
  // whose end was not seen.
  bool completed = false;

  // An error other than the exit status of a completed process.
  bool RunnerFailed() const { return error.has_value() && !completed; }
};

}  // namespace orvalis::shellrun
