#pragma once
// Runs one shell command or script on a host reached over SSH with the
// settings of a shell connection (secrets already decrypted). The server's
// host key must pass the known_hosts check (sshutil/known_hosts.h). When
// the context ends, the remote command is sent a KILL signal and the
// connection is closed. Callable from any thread; calls share nothing.

#include "internal/base/context.h"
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

}  // namespace orvalis::shellrun
