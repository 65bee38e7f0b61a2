/*
 * Takes one script through a fixed series of steps, each of which can end the check with a
 * refusal. The interpreter's name is compared with a list, the text is put into a temporary file,
 * and the shell runs on it under a context derived from the caller's.
 */
#include "ovrestapi/shellactionsapi/syntax_check.h"

#include <array>

#include "internal/base/text.h"
#include "internal/shellrun/local_runner.h"
#include "internal/shellrun/temp_script.h"

namespace orvalis::shellactionsapi {

namespace {

constexpr std::int64_t kMaxOutputBytes = 64 * 1024;

constexpr std::array<std::string_view, 6> kPosixShells = {"sh", "bash", "dash", "ksh", "mksh", "zsh"};

// Compares the whole last path element: " /bin/bash " becomes "bash" and passes,
// "/usr/bin/bashful" becomes "bashful" and fails.
bool isPosixShell(std::string_view interpreter) {
  std::string_view name = base::TrimSpace(interpreter);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  for (auto shell : kPosixShells) {
    if (name == shell) return true;
  }
  return false;
}

}  // namespace

// The limit: a client that keeps its connection open would otherwise hold a
// worker for as long as the child runs.
ShellSyntaxVerdict shellSyntaxCheck(const base::Context& ctx, std::string_view interpreter, std::string_view script,
                                    base::Context::Clock::duration limit) {
  if (!isPosixShell(interpreter)) {
    return {false, "syntax check supports only sh, bash, dash, ksh, mksh and zsh"};
  }
  auto file = shellrun::TempScript::Create(script, std::nullopt, "ov-script-*.sh");
  if (!file) return {false, "tempfile: " + file.error().message()};

  auto [limited, cancel] = base::WithTimeout(ctx, limit);
  shellrun::ProcessOptions options;
  options.merge_output = true;
  options.output = {kMaxOutputBytes, "head"};
  auto run = shellrun::RunProcess(limited, {std::string(interpreter), "-n", file->path()}, options);
  // Must be read before cancel(), which ends `limited` too. A caller's context that has ended is
  // not counted as the check's own limit.
  const bool timed_out = !run.completed && !ctx.Done() && limited.Done();
  cancel();
  if (run.completed && run.exit_code == 0) return {true, "ok"};
  if (timed_out) return {false, "syntax check timed out"};
  std::string message(base::TrimSpace(run.stdout_data.bytes));
  // A shell that never started printed nothing, so the runner's error is the message.
  if (message.empty() && run.error) message = run.error->message();
  return {false, std::move(message)};
}

}  // namespace orvalis::shellactionsapi
