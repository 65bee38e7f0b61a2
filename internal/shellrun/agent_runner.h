#pragma once
// Runs one shell command or script through a connected remote agent: one
// "shell.run" request over the process-wide agent registry
// (agentmux::DefaultManager), judged by its reply. The agent may go on over
// SSH to another host (the hop). Callable from any thread; calls share
// nothing but the registry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/shellrun/shell.h"

namespace orvalis::db::models {
struct ShellConnection;
}  // namespace orvalis::db::models

namespace orvalis::shellrun {

// The SSH hop an agent makes for a connection in "ssh" mode; secrets in
// clear (they travel inside the agent's authenticated connection).
struct SSHConfig {
  std::string Mode;
  std::optional<std::string> Host;
  std::optional<std::int64_t> Port;
  std::optional<std::string> Username;
  std::optional<std::string> AuthMethod;
  std::optional<std::string> Password;
  std::optional<std::string> PrivateKey;
  std::optional<std::string> KeyPassphrase;
  std::optional<std::string> SudoPassword;
};

// The hop for a connection whose secrets are already decrypted: mode "ssh",
// its port as stored (22 when absent).
SSHConfig SSHHopOf(const db::models::ShellConnection& conn);

// `cmd.shell_path` goes as given: an empty path lets the agent choose its
// shell. The agent is given the milliseconds left before the context's
// deadline (30 s from now without one); a context without a deadline still
// stops waiting shortly after that.
//
// Exit codes: the agent's reported code on "shell.run.ok" (completed, and no
// error whatever the code); -1 with an error when the agent is not
// connected ("agent not connected"), the request failed or timed out, the
// reply could not be decoded, the agent answered "shell.error" (its message,
// or "agent shell error") or anything else ("unexpected response: TYPE"),
// or a variable name was refused. The agent's output is cut to `cmd.output`
// as the other runners cut theirs.
RunResult RunAgent(const base::Context& ctx, std::string_view agent_id, const ShellCommand& cmd,
                   const std::optional<SSHConfig>& hop, const Privilege& priv);

}  // namespace orvalis::shellrun
