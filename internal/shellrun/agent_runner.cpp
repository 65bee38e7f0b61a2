/*
 * Runs a command on a connected agent by sending one "shell.run" message and turning whatever
 * comes back into a RunResult. RunAgent looks up the connection, checks the variable names, has
 * shellExecReq build the payload and waits in request; the type of the reply then picks judgeOK or
 * agentError. A failure at any stage ends in Failed, so the caller gets an exit code and an error
 * in the same form each time. Only judgeOK marks a result as completed.
 */
#include "internal/shellrun/agent_runner.h"

#include <chrono>

#include "internal/agentmux/manager.h"
#include "internal/base/json.h"
#include "internal/db/models/models.h"
#include "internal/shellrun/command_form.h"

namespace orvalis::shellrun {

namespace {

using base::Context;
using base::OrderedJson;
using namespace std::chrono_literals;

// Used twice for a context without a deadline: as the time told to the agent and as the base of
// the server's own wait, which makes 30 s for the agent and 32 s here.
constexpr auto kFallback = 30s;
// How long past the agent's own time budget the server keeps waiting when
// the caller gave no deadline: an agent that stays connected but never
// answers must not hold a worker for ever.
constexpr auto kReplyGrace = 2s;

// completed is not set, which is what separates this from a command that ran and returned a code.
RunResult Failed(base::Error error) {
  RunResult r;
  r.exit_code = kExitNotRun;
  r.error = std::move(error);
  return r;
}

// Counts from the moment the payload is built and drops fractions: 4999.7 ms left becomes 4999. A
// deadline already past gives zero or less.
std::int64_t timeoutMs(const Context& ctx) {
  auto deadline = ctx.Deadline().value_or(Context::Clock::now() + kFallback);
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Context::Clock::now()).count();
}

// For keys that are sent even when unset, as null; PutIfSet is for keys that are left out instead.
OrderedJson OptText(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

template <typename T>
void PutIfSet(OrderedJson& payload, const char* key, const std::optional<T>& value) {
  if (value) payload[key] = *value;
}

// The keys go out in the order they are assigned here, and the tests compare the whole text, so
// moving a line changes the message.
OrderedJson shellExecReq(const Context& ctx, const ShellCommand& cmd, const std::optional<SSHConfig>& hop,
                         const Privilege& priv) {
  OrderedJson p = OrderedJson::object();
  p["shellPath"] = cmd.shell_path;
  p["runMode"] = cmd.run_mode;
  p["command"] = OptText(cmd.command);
  p["scriptText"] = OptText(cmd.script_text);
  p["workingDir"] = OptText(cmd.working_dir);
  // No map gives null, while an empty map gives an empty object.
  if (cmd.env) {
    OrderedJson env = OrderedJson::object();
    for (const auto& [name, value] : *cmd.env) env[name] = value;
    p["env"] = std::move(env);
  } else {
    p["env"] = nullptr;
  }
  p["timeoutMs"] = timeoutMs(ctx);
  if (priv.sudo) p["sudo"] = true;
  PutIfSet(p, "runAsUser", priv.run_as_user);
  // The hop's password wins as soon as it is set: with "hop-sudo" in the hop and "s3" in priv,
  // "hop-sudo" is sent. It goes out even when sudo is off.
  PutIfSet(p, "sudoPassword", hop && hop->SudoPassword ? hop->SudoPassword : priv.sudo_password);
  if (hop) {
    if (!hop->Mode.empty()) p["mode"] = hop->Mode;
    PutIfSet(p, "host", hop->Host);
    PutIfSet(p, "port", hop->Port);
    PutIfSet(p, "sshUsername", hop->Username);
    PutIfSet(p, "authMethod", hop->AuthMethod);
    PutIfSet(p, "sshPassword", hop->Password);
    PutIfSet(p, "sshPrivateKey", hop->PrivateKey);
    PutIfSet(p, "sshKeyPass", hop->KeyPassphrase);
  }
  return p;
}

base::Result<agentmux::Reply> request(agentmux::Conn& conn, const Context& ctx, const OrderedJson& payload) {
  // The caller's deadline is the limit here, with no grace added.
  if (ctx.Deadline()) return conn.Request(ctx, "shell.run", payload);
  auto [limited, cancel] = base::WithTimeout(ctx, kFallback + kReplyGrace);
  auto reply = conn.Request(limited, "shell.run", payload);
  cancel();
  return reply;
}

// A missing or null field counts as empty text; another type is an error, not converted.
base::Result<std::string> TextField(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail(std::string("decode shell.run.ok: ") + key + " is not text");
  return it->get<std::string>();
}

// The same cut as the other runners' collectors, default limit included.
StreamOutput Cut(std::string_view bytes, const OutputLimit& limit) {
  OutputCollector collector(limit);
  collector.Append(bytes);
  return std::move(collector).Finish();
}

// All fields are checked before the result is filled, so a bad reply never gives half a result. A
// missing or null exitCode counts as 0; 3 is a completed run with code 3; the text "3" is a
// failure.
RunResult judgeOK(const agentmux::Reply& reply, const OutputLimit& limit) {
  auto parsed = base::ParseJson(reply.payload);
  if (!parsed) return Failed(base::Wrap(parsed.error(), "decode shell.run.ok"));
  if (!parsed->is_object()) return Failed(base::Error("decode shell.run.ok: payload is not an object"));
  const base::Json& obj = *parsed;

  std::int64_t exit_code = 0;
  if (auto it = obj.find("exitCode"); it != obj.end() && !it->is_null()) {
    if (!it->is_number_integer() && !it->is_number_unsigned()) {
      return Failed(base::Error("decode shell.run.ok: exitCode is not an integer"));
    }
    exit_code = it->get<std::int64_t>();
  }
  auto out = TextField(obj, "stdout");
  if (!out) return Failed(out.error());
  auto err = TextField(obj, "stderr");
  if (!err) return Failed(err.error());

  RunResult r;
  r.exit_code = static_cast<int>(exit_code);
  // Each stream is cut on its own, so the limit applies to stdout and stderr separately.
  r.stdout_data = Cut(*out, limit);
  r.stderr_data = Cut(*err, limit);
  r.completed = true;
  return r;
}

// Accepts any payload: text that is not JSON, a null, or a missing or empty message all end in the
// general text.
base::Error agentError(const agentmux::Reply& reply) {
  std::string message;
  if (auto p = base::ParseJson(reply.payload); p && p->is_object()) {
    auto it = p->find("message");
    if (it != p->end() && it->is_string()) message = it->get<std::string>();
  }
  return base::Error(message.empty() ? "agent shell error" : message);
}

}  // namespace

SSHConfig SSHHopOf(const db::models::ShellConnection& conn) {
  SSHConfig hop;
  hop.Mode = "ssh";
  hop.Host = conn.Host;
  hop.Port = conn.Port.value_or(22);
  hop.Username = conn.SSHUsername;
  hop.AuthMethod = conn.AuthMethod;
  hop.Password = conn.SSHPassword;
  hop.PrivateKey = conn.SSHPrivateKey;
  hop.KeyPassphrase = conn.SSHKeyPass;
  hop.SudoPassword = conn.SudoPassword;
  return hop;
}

RunResult RunAgent(const Context& ctx, std::string_view agent_id, const ShellCommand& cmd,
                   const std::optional<SSHConfig>& hop, const Privilege& priv) {
  // The lookup comes first, so a missing agent is reported even when a variable name is bad as
  // well.
  auto conn = agentmux::DefaultManager().Get(agent_id);
  if (!conn) return Failed(base::Error("agent not connected"));
  // The agent writes the variables into a shell text as we would: a name
  // that is not a plain identifier would change its command.
  if (auto names = CheckEnvNames(cmd); !names) return Failed(names.error());

  auto reply = request(*conn, ctx, shellExecReq(ctx, cmd, hop, priv));
  if (!reply) return Failed(reply.error());
  if (reply->type == "shell.run.ok") return judgeOK(*reply, cmd.output);
  if (reply->type == "shell.error") return Failed(agentError(*reply));
  return Failed(base::Error("unexpected response: " + reply->type));
}

}  // namespace orvalis::shellrun
