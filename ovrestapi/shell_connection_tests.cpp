// Connection tests of shell connections: "echo ok" where the connection
// runs its steps (through its agent, on this host, or over SSH), within 10 s.

#include <fmt/core.h>

#include "internal/base/text.h"
#include "internal/execution/connection_secrets.h"
#include "internal/log/log.h"
#include "internal/secret/secret.h"
#include "internal/shellrun/agent_runner.h"
#include "internal/shellrun/command_form.h"
#include "internal/shellrun/local_runner.h"
#include "internal/shellrun/ssh_runner.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "ovrestapi/shell_connections_internal.h"
#include "restframe/restresponse/restresponse.h"

namespace orvalis::ovrestapi {

using db::models::ShellConnection;
using restresponse::Code;
using restresponse::RestErrorRespond;
using restresponse::RestSuccess;

namespace {

constexpr auto kTestLimit = std::chrono::seconds(10);
constexpr std::string_view kTestCommand = "echo ok";

// An unset sudo flag counts as off. The password is passed on as it stands, so `conn` must already
// hold plain secrets.
shellrun::Privilege privilegeOf(const ShellConnection& conn) {
  return {conn.Sudo.value_or(false), conn.RunAsUser, conn.SudoPassword};
}

// The shell path is the one thing that differs between callers; an empty path is handed on as it
// is.
shellrun::ShellCommand testCommand(std::string shell) {
  shellrun::ShellCommand cmd;
  cmd.shell_path = std::move(shell);
  cmd.run_mode = "command";
  cmd.command = std::string(kTestCommand);
  return cmd;
}

std::string trimmedErr(const shellrun::RunResult& r) { return std::string(base::TrimSpace(r.stderr_data.bytes)); }

// Runs the test of `conn` under the 10 s limit of the request's context.
shellTestOutcome runLimited(const base::Context& request, const ShellConnection& conn) {
  // The limit is derived from the request's context and kept in a local, so it lasts for the whole
  // test run.
  auto limit = base::WithTimeout(request, kTestLimit);
  return runShellTest(limit.ctx, conn);
}

// A failed connection test is still a successful request: the answer carries ok=false and the
// message, not an error code.
void answer(router::RequestContext& c, const shellTestOutcome& o) {
  RestSuccess(c, base::Json{{"ok", o.ok}, {"message", o.message}});
}

}  // namespace

// An agent wins over any mode, and an agent UUID of blanks counts as none. Without an agent, an
// empty mode or "localhost" runs on this host, and every other word goes over SSH.
shellTestPath chooseShellTestPath(const ShellConnection& conn) {
  if (!base::TrimSpace(conn.AgentUUID.value_or("")).empty()) return shellTestPath::Agent;
  std::string mode = normalizedWord(conn.Mode);
  if (mode == "localhost" || mode.empty()) return shellTestPath::Local;
  return shellTestPath::SSH;
}

// Serves failures that come before a test runs, such as a secret that does not decrypt. The texts
// must stay equal to those the tests below write themselves, so that both kinds of failure read
// alike.
std::string shellTestFailurePrefix(shellTestPath path) {
  switch (path) {
    case shellTestPath::Agent:
      return "agent shell test failed: ";
    case shellTestPath::Local:
      return "local shell test failed: ";
    case shellTestPath::SSH:
      break;
  }
  return "ssh test failed: ";
}

// Sends the test command to the agent, with an SSH hop when the mode is "ssh". Failures to run
// come first, then the exit code: exit 127 with "not found" on stderr gives "agent shell test
// failed: exit 127: not found", and a blank stderr drops the last part.
shellTestOutcome testAgentShellConnection(const base::Context& ctx, const ShellConnection& conn,
                                          const std::string& mode) {
  std::optional<shellrun::SSHConfig> hop;
  if (mode == "ssh") hop = shellrun::SSHHopOf(conn);
  // For "localhost" or no mode the shell path is left empty; other modes name the default shell.
  auto cmd = testCommand(mode == "localhost" || mode.empty() ? "" : std::string(shellrun::kDefaultShellPath));
  std::string agent(base::TrimSpace(conn.AgentUUID.value_or("")));
  auto r = shellrun::RunAgent(ctx, agent, cmd, hop, privilegeOf(conn));
  // Checked before the exit code, which says something about the command only if the runner
  // managed to run it.
  if (r.RunnerFailed()) return {false, "agent shell test failed: " + r.error->message()};
  if (r.exit_code == 0) return {true, "agent connectivity ok"};
  std::string err = trimmedErr(r);
  if (err.empty()) return {false, fmt::format("agent shell test failed: exit {}", r.exit_code)};
  return {false, fmt::format("agent shell test failed: exit {}: {}", r.exit_code, err)};
}

// Judges by the runner's error alone, unlike the agent test, which also looks at the exit code.
// Any stderr text is appended to that error's message.
shellTestOutcome testLocalShellConnection(const base::Context& ctx, const ShellConnection& conn) {
  auto cmd = testCommand(std::string(shellrun::kDefaultShellPath));
  cmd.env = std::map<std::string, std::string>{};
  auto r = shellrun::RunLocal(ctx, cmd, privilegeOf(conn));
  if (!r.error) return {true, "localhost connectivity ok"};
  std::string message = "local shell test failed: " + r.error->message();
  if (std::string err = trimmedErr(r); !err.empty()) message += ": " + err;
  return {false, message};
}

// Runs one command over SSH and turns the result into a status. Host and user are trimmed first,
// so blanks count as missing and are refused before any connection is attempted.
base::Status trySSHCommand(const base::Context& ctx, const ShellConnection& conn, const std::string& command) {
  std::string host(base::TrimSpace(conn.Host.value_or("")));
  std::string user(base::TrimSpace(conn.SSHUsername.value_or("")));
  // An unset port, 0 or a negative one becomes 22, while 65536 is kept as it is and refused by the
  // check below. That check makes the later cast to int lossless.
  std::int64_t port = conn.Port && *conn.Port >= 1 ? *conn.Port : 22;
  // A port beyond 65535 is refused here, never wrapped onto another port.
  if (host.empty() || user.empty() || port > 65535) return base::Fail(base::Error("invalid ssh parameters"));

  shellrun::SSHLineOptions options;
  // The hook logs the target's host and port, and no user name or secret.
  options.before_dial = [](const std::string& h, int p) {
    log::Logger().With({{"component", "ovrestapi"}}).Info("ssh dialing", {{"op", "shell-test"}, {"host", h}, {"port", p}});
  };
  auto form = shellrun::RemoteLineForm(command, privilegeOf(conn));
  auto r = shellrun::RunSSHLine(ctx, conn, host, static_cast<int>(port), user, form, options);
  if (!r.error) return base::Ok();
  std::string err = trimmedErr(r);
  if (err.empty()) return base::Fail(*r.error);
  // The message gains the remote stderr, and the runner's own error is passed along as the second
  // argument so that it is not lost.
  return base::Fail(base::Error(fmt::format("{}: {}", r.error->message(), err), *r.error));
}

// Picks the path and runs its test; only SSH leaves the switch, as its status still has to be
// turned into an outcome. Both request handlers end up here through runLimited.
shellTestOutcome runShellTest(const base::Context& ctx, const ShellConnection& conn) {
  switch (chooseShellTestPath(conn)) {
    case shellTestPath::Agent:
      return testAgentShellConnection(ctx, conn, normalizedWord(conn.Mode));
    case shellTestPath::Local:
      return testLocalShellConnection(ctx, conn);
    case shellTestPath::SSH:
      break;
  }
  if (auto st = trySSHCommand(ctx, conn, std::string(kTestCommand)); !st) {
    return {false, "ssh test failed: " + st.error().message()};
  }
  return {true, "ssh connectivity ok"};
}

// Tests a saved connection and records the outcome in its row. A decryption failure is an outcome
// like any other, so it is stored and answered in the same way as a failed connection.
void testShellConnection(router::RequestContext& c, const shellConnDeps& d) {
  const db::Query& q = *d.q;
  const std::int64_t id = apiutil::Atoi64(c.Param("id"));
  auto stored = q.ShellConnection.Where(q.ShellConnection.ID.Eq(id)).First();
  if (!stored) return RestErrorRespond(c, Code::Internal, "Shell connection not found");

  // A secret that cannot be decrypted fails the test; it is never tried empty.
  shellTestOutcome outcome;
  if (auto plain = execution::DecryptShellConnection(*stored); !plain) {
    outcome = {false, shellTestFailurePrefix(chooseShellTestPath(*stored)) + plain.error().message()};
  } else {
    outcome = runLimited(c.context(), *plain);
  }

  // The three outcome columns alone; updated_at stays, a deleted row stays gone.
  std::optional<std::string> error;
  // Stays unset after a success, so the update writes NULL and clears the message of an earlier
  // failure.
  if (!outcome.ok) error = outcome.message;
  auto recorded = q.ShellConnection.Where(q.ShellConnection.ID.Eq(id))
                      .UpdateSimple({q.ShellConnection.LastStatus.Value(std::string(outcome.ok ? "ok" : "error")),
                                     db::Assign{"last_error", "?", {db::Bind(error)}},
                                     q.ShellConnection.LastCheckedAt.Value(d.Now())});
  // A failure to record is logged and goes no further; the caller still gets the test's own
  // outcome.
  if (!recorded) {
    log::Logger().With({{"component", "ovrestapi"}}).Warn("record shell test", {{"error", recorded.error()}});
  }
  answer(c, outcome);
}

// Tests a connection as typed in, before it is saved, and writes nothing to the store. A draft
// that names a saved connection may take over secrets from that row.
void testShellConnectionFromDraft(router::RequestContext& c, const shellConnDeps& d) {
  auto p = bindShellConnPayload(c.request().body);
  if (!p) return RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
  // An id that is missing, 0 or negative means a new connection, with no row to borrow from.
  // Validation is told which case it is.
  const bool stored_id = p->id && *p->id > 0;
  if (auto problem = validateShellConnPayload(*p, stored_id)) return RestErrorRespond(c, Code::BadRequest, *problem);

  ShellConnection draft = draftPayloadToShellConnection(*p, d.Now());
  // The path may be chosen before the borrowing, which changes only the four secrets and not the
  // agent or the mode.
  const shellTestPath path = chooseShellTestPath(draft);
  if (stored_id) {
    const db::Query& q = *d.q;
    auto row = q.ShellConnection.Where(q.ShellConnection.ID.Eq(*p->id)).First();
    // Stored secrets are lent only to the target they were stored for.
    if (row && sameShellTarget(*row, draft)) {
      ShellConnection borrowed = *row;
      // A failed decryption is not reported yet. It matters only when a secret has to be borrowed,
      // so a draft that brings its own can still be tested.
      auto plain = execution::DecryptShellConnection(borrowed);
      for (auto member : {&ShellConnection::SSHPassword, &ShellConnection::SSHPrivateKey, &ShellConnection::SSHKeyPass,
                          &ShellConnection::SudoPassword}) {
        auto& mine = draft.*member;
        const auto& theirs = (*row).*member;
        // A secret typed into the draft is kept. One that is unset or equals the marker is
        // borrowed, provided the row has a value for it.
        if ((mine && *mine != kSecretMarker) || !theirs) continue;
        if (!plain) return answer(c, {false, shellTestFailurePrefix(path) + plain.error().message()});
        // Copied from the decrypted connection; `theirs` comes from the row as loaded and only
        // tells whether a secret is stored.
        mine = (*plain).*member;
      }
    }
  }
  answer(c, runLimited(c.context(), draft));
}

}  // namespace orvalis::ovrestapi
