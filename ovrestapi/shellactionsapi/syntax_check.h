#pragma once
// The syntax check of the shell action editor: a script read by a POSIX
// shell in its no-execute mode ("-n") from a fresh private temporary file
// "ov-script-*.sh", which is always removed afterwards. Only shells whose
// "-n" reads without executing are started (sh, bash, dash, ksh, mksh, zsh,
// by the last element of the path); for other interpreters "-n" may run
// code. The child runs as the shell runner starts its processes (own
// process group, no standard input, no master key in its environment) and
// is killed when the context ends or after 10 s. Safe from any thread;
// concurrent checks never share a file.

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/context.h"

namespace orvalis::shellactionsapi {

struct ShellSyntaxVerdict {
  bool ok = false;
  std::string message;  // "ok", or why the script was refused
};

// `interpreter` is a path or a bare program name looked up on the program
// search path. A refusal's message is the shell's diagnostic (standard
// output and error together, trimmed, at most 64 KiB), else the failure's
// own text ("tempfile: ..." when no temporary file could be made). A child
// still running after `limit` is killed: "syntax check timed out".
inline constexpr std::chrono::seconds kShellCheckLimit{10};
ShellSyntaxVerdict shellSyntaxCheck(const base::Context& ctx, std::string_view interpreter, std::string_view script,
                                    base::Context::Clock::duration limit = kShellCheckLimit);

}  // namespace orvalis::shellactionsapi
