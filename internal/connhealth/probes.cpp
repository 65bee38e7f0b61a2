/*
 * Tries out one stored connection by really using it, with SELECT 1, "echo ok" or an HTTP GET, and
 * reduces the outcome to a status and a message. The three probes share a pattern: turn down what
 * cannot be tried, put kProbeLimit on the caller's context, run through the agent if one is named
 * and directly otherwise. Failures come back as results, so the caller has one form to store. No
 * state is kept here between calls.
 */
#include "internal/connhealth/probes.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string_view>

#include "internal/base/text.h"
#include "internal/execution/connection_secrets.h"
#include "internal/secret/secret.h"
#include "internal/shellrun/agent_runner.h"
#include "internal/shellrun/local_runner.h"
#include "internal/shellrun/ssh_runner.h"
#include "internal/sqlrunner/redact.h"
#include "internal/sqlrunner/runner.h"
#include "internal/webtaskrun/agent_runner.h"
#include "internal/webtaskrun/request.h"
#include "pkg/sqlutil/sqlutil.h"

namespace orvalis::connhealth {

namespace {

// Must stay in lower case, as it is searched for in a lowercased message. It is also the text
// reported.
constexpr std::string_view kAgentNotConnected = "agent not connected";

ProbeResult Ok() { return {"ok", "connection ok"}; }
ProbeResult Failed(std::string message) { return {"error", std::move(message)}; }

// The drivers the explicit connection test accepts.
bool ProbedDriver(std::string_view driver) {
  // The comparison is exact, so the caller has to normalize the name first.
  static constexpr std::array<std::string_view, 6> kDrivers = {"postgres", "mysql",  "sqlserver",
                                                               "sqlite",   "oracle", "snowflake"};
  for (auto d : kDrivers) {
    if (d == driver) return true;
  }
  return false;
}

// A missing, empty or blank id becomes "", which the probes read as "no agent".
std::string AgentOf(const std::optional<std::string>& agent_uuid) {
  return std::string(base::TrimSpace(agent_uuid.value_or("")));
}

}  // namespace

ProbeResult probeDatabaseOnce(const base::Context& parent, const db::models::DbConnection& conn) {
  std::string dsn;
  if (conn.Dsn) {
    // An address that cannot be read is reported as such: an empty one in
    // its place would only say "empty DSN" and hide the real fault.
    auto plain = secret::Decrypt(*conn.Dsn);
    if (!plain) return Failed("failed to decrypt connection dsn");
    dsn = std::move(*plain);
  }
  // Covers both a missing DSN and one that is blank once decrypted.
  if (base::TrimSpace(dsn).empty()) return Failed("empty DSN");

  std::string driver = sqlutil::NormalizeDriver(base::ToLower(base::TrimSpace(conn.Driver)));
  if (!ProbedDriver(driver)) return Failed("unsupported driver: " + driver);

  auto [ctx, cancel] = base::WithTimeout(parent, kProbeLimit);
  const std::string agent_id = AgentOf(conn.AgentUUID);
  sqlrunner::QueryResult result;
  if (!agent_id.empty()) {
    result = sqlrunner::AgentRunner(agent_id).Query(ctx, driver, dsn, "SELECT 1", {}, 1);
  } else {
    result = sqlrunner::LocalRunner().Query(ctx, driver, dsn, "SELECT 1", {}, 1);
  }
  cancel();
  // The returned rows are not looked at; a query without an error is enough.
  if (!result.error) return Ok();
  std::string message = result.error->message();
  // Reduces any wording around this phrase to one fixed message, whatever its case.
  if (base::ToLower(message).find(kAgentNotConnected) != std::string::npos) {
    return Failed(std::string(kAgentNotConnected));
  }
  // A driver error may quote parts of the DSN, and the message ends up in rows, events and
  // notifications. The DSN's secrets are therefore masked first.
  return Failed(sqlrunner::RedactText(std::move(message), sqlrunner::SecretsInDSN(dsn)));
}

ProbeResult probeShellOnce(const base::Context& parent, const db::models::ShellConnection& stored) {
  // No login is tried without the secret the connection asks for.
  auto plain = execution::DecryptShellConnection(stored);
  if (!plain) return Failed("failed to decrypt shell connection");
  const db::models::ShellConnection& conn = *plain;

  auto [ctx, cancel] = base::WithTimeout(parent, kProbeLimit);
  const std::string mode = base::ToLower(conn.Mode);
  const std::string agent_id = AgentOf(conn.AgentUUID);
  shellrun::ShellCommand cmd;
  cmd.run_mode = "command";
  cmd.command = "echo ok";
  // Used for agent and local runs; the SSH run gets the whole connection instead.
  shellrun::Privilege priv{conn.Sudo.value_or(false), conn.RunAsUser, conn.SudoPassword};

  shellrun::RunResult result;
  // The agent is checked before the mode. With mode "ssh" the agent gets a hop to the target,
  // otherwise it runs the command itself.
  if (!agent_id.empty()) {
    std::optional<shellrun::SSHConfig> hop;
    if (mode == "ssh") {
      hop = shellrun::SSHHopOf(conn);
    } else {
      cmd.shell_path.clear();  // the agent's own default shell
    }
    result = shellrun::RunAgent(ctx, agent_id, cmd, hop, priv);
  } else if (mode == "localhost" || mode.empty()) {
    result = shellrun::RunLocal(ctx, cmd, priv);
  } else {
    // Reached by every mode other than "localhost" or empty, not just "ssh".
    result = shellrun::RunSSH(ctx, &conn, cmd);
  }
  cancel();
  // A runner failure comes first because its message explains more than an exit code. After that
  // only the code counts: 127 gives "exit code 127", and the echoed text is not compared.
  if (result.RunnerFailed()) return Failed(result.error->message());
  if (result.exit_code != 0) return Failed(fmt::format("exit code {}", result.exit_code));
  return Ok();
}

ProbeResult probeWebtaskOnce(const base::Context& parent, const Probes& probes,
                             const db::models::WebtaskConnection& conn) {
  const std::string url = conn.BaseURL.value_or("");
  if (url.empty()) return Failed("empty base URL");

  auto [ctx, cancel] = base::WithTimeout(parent, kProbeLimit);
  const std::string agent_id = AgentOf(conn.AgentUUID);
  // Only an initial value; both branches below replace it.
  base::Result<webtaskrun::WebTaskResult> result = base::Fail("no request sent");
  const base::Duration limit = kProbeLimit;
  if (!agent_id.empty()) {
    result = webtaskrun::AgentRunner(agent_id).Execute(ctx, "GET", url, std::nullopt, std::nullopt, limit);
  } else {
    result = webtaskrun::LocalRunner(probes.web_client).Execute(ctx, "GET", url, std::nullopt, std::nullopt, limit);
  }
  cancel();
  if (!result) {
    // Transport errors may quote the address: user info and query values
    // (tokens) are masked as in the logs.
    std::string message = result.error().message();
    const std::string shown = webtaskrun::LogURL(url);
    // The search goes on behind the inserted text. If masking changes nothing, `shown` equals
    // `url`, and searching from `pos` again would never end. An empty `url` would match
    // everywhere, but it was turned down above.
    for (auto pos = message.find(url); pos != std::string::npos; pos = message.find(url, pos + shown.size())) {
      message.replace(pos, url.size(), shown);
    }
    return Failed(std::move(message));
  }
  // Redirect codes count as healthy: 204 and 302 pass, 401 and 500 fail.
  if (result->StatusCode >= 200 && result->StatusCode <= 399) return Ok();
  return Failed(fmt::format("HTTP status {}", result->StatusCode));
}

}  // namespace orvalis::connhealth
