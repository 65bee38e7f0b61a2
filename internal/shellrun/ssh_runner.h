#pragma once
// Runs one shell command or script on a host reached over SSH with the
// settings of a shell connection (secrets already decrypted). The server's
// host key must pass the known_hosts check (sshutil/known_hosts.h). When
// the context ends, the remote command is sent a KILL signal and the
// connection is closed. Callable from any thread; calls share nothing.

#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/shellrun/command_form.h"
#include "internal/shellrun/shell.h"

namespace orvalis::db::models {
struct ShellConnection;
}  // namespace orvalis::db::models

namespace orvalis::shellrun {

// Uses Host, Port (22 when absent or below 1), SSHUsername, AuthMethod
// ("password", else public key), SSHPassword, SSHPrivateKey, SSHKeyPass,
// Sudo, RunAsUser and SudoPassword. Exit codes: 1 for unusable settings,
// -1 for a failed dial, login or session, the remote exit status (error
// "Process exited with status N"), 124 when the context ended first.
RunResult RunSSH(const base::Context& ctx, const db::models::ShellConnection* conn, const ShellCommand& cmd);

struct SSHLineOptions {
  OutputLimit output;
  // Told the target after the login method was chosen, just before the dial.
  std::function<void(const std::string& host, int port)> before_dial;
};

// Runs `form` as it is (no shell wrapper, no variables) on host:port as
// `user`, with the connection's login settings (AuthMethod, SSHPassword,
// SSHPrivateKey, SSHKeyPass) and the same dial, host-key check, channel
// loop and exit codes as RunSSH. The caller has checked the target.
RunResult RunSSHLine(const base::Context& ctx, const db::models::ShellConnection& conn, const std::string& host,
                     int port, const std::string& user, const RemoteForm& form, const SSHLineOptions& options = {});

}  // namespace orvalis::shellrun
