#pragma once
// How a command or script becomes what is started: the argument list of a
// local process (with its sudo prefix, an optional script file and the text
// for its standard input), and the command line sent to an SSH server.
// Pure functions, safe from any thread; the runners start what they say.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/shellrun/shell.h"

namespace orvalis::shellrun {

struct LocalForm {
  // "sudo", "-S" or "-n", ["-u", user], "--"; empty without sudo and run-as.
  std::vector<std::string> prefix;
  // When set, the shell runs a temporary file holding this text; otherwise
  // it runs `command` with "-c". Exports go into the file only: without a
  // prefix the variables reach the child through its environment, and
  // through sudo (which resets the environment) only a file carries them
  // without showing them on a command line.
  std::optional<std::string> file_text;
  std::string command;
  // The trimmed run-as user, who must be able to read the file.
  std::optional<std::string> file_reader;
  // Written to the child's standard input (the sudo password line).
  std::optional<std::string> stdin_text;

  // prefix + shell + (file ? file_path : "-c" command)
  std::vector<std::string> Argv(const std::string& shell_path, const std::string& file_path) const;
};

// Fails on an environment variable name that is not [A-Za-z_][A-Za-z0-9_]*.
base::Result<LocalForm> LocalCommandForm(const ShellCommand& cmd, const Privilege& priv);

struct RemoteForm {
  // [cd 'dir' && ][sudo -S|-n [-u 'user'] -- ]'shell' -c 'exports; text'
  std::string line;
  std::optional<std::string> stdin_text;
};

// The variables are exported inside the shell that sudo starts, a script
// travels as that shell's -c text (no here-document, so the script can
// neither end early nor be read by sudo as its password), and a failed cd
// stops the command. Fails on a bad environment variable name.
base::Result<RemoteForm> RemoteCommandForm(const ShellCommand& cmd, const Privilege& priv);

// A command line sent as it is, behind the same sudo prefix and with the
// same password line: [sudo -S|-n [-u 'user'] -- ]line.
RemoteForm RemoteLineForm(std::string_view line, const Privilege& priv);

// The shell the local and SSH runners start: the step's path, or the default
// shell when the path is empty (a path that substituted to nothing).
std::string ShellToStart(const ShellCommand& cmd);

// `invalid environment variable name "a b"` for the first bad name, if any.
base::Status CheckEnvNames(const ShellCommand& cmd);

}  // namespace orvalis::shellrun
