// The shell step loop: a shell run's steps one after another, on the
// server, over SSH or through the connection's agent, each stored, judged,
// captured and reported.

#include <fmt/core.h>

#include "internal/base/text.h"
#include "internal/db/gen.h"
#include "internal/execution/captures.h"
#include "internal/execution/executor.h"

#include "internal/execution/connection_secrets.h"
#include "internal/execution/expect_shell_web.h"
#include "internal/execution/templates.h"
#include "internal/progress/progress.h"
#include "internal/secret/secret.h"
#include "internal/shellrun/agent_runner.h"
#include "internal/shellrun/local_runner.h"
#include "internal/shellrun/ssh_runner.h"

namespace orvalis::execution {

namespace {

using base::Json;
using db::models::ShellActionStep;
using db::models::ShellConnection;

constexpr std::int64_t kDefaultCaptureBytes = 65536;

RunOutcome Failed(std::string message, std::optional<base::Error> error) {
  return RunOutcome{"error", std::move(message), std::move(error)};
}

RunOutcome Canceled(const base::Context& ctx) {
  return RunOutcome{"canceled", "canceled", ctx.Err().value_or(base::Error(std::string(base::kContextCanceled)))};
}

bool HasDocument(const std::optional<Json>& doc) { return doc && !doc->is_null(); }

// Absent, empty and exactly "exit" end the run at a failed step.
bool EndsRun(const std::optional<std::string>& on_failure) {
  return !on_failure || on_failure->empty() || *on_failure == "exit";
}

std::optional<std::string> Substituted(const std::optional<std::string>& text, const Vars& vars) {
  if (!text) return std::nullopt;
  return substituteVars(*text, &vars);
}


std::optional<std::int64_t> runRowID(const std::string& runID) {
  auto run = db::Q.JobRun.Where(db::Q.JobRun.RunUID.Eq(runID)).Select({db::Q.JobRun.ID}).First();
  if (!run || !run->ID) return std::nullopt;
  return run->ID;
}

// Rows of steps that never begin stay "queued", so the run's page lists
// every step from the start; a row already there is kept.
void precreateShellSteps(const log::Logger& logger, const std::string& runID,
                         const std::vector<ShellActionStep>& steps, const Vars& vars) {
  const auto run_row = runRowID(runID);
  if (!run_row) return;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::int64_t order = static_cast<std::int64_t>(i) + 1;
    auto existing =
        db::Q.JobRunStep.Where(db::Q.JobRunStep.RunID.Eq(*run_row), db::Q.JobRunStep.StepOrder.Eq(order)).Count();
    if (existing && *existing > 0) continue;
    const ShellActionStep& step = steps[i];
    db::models::JobRunStep row;
    row.RunID = *run_row;
    row.StepOrder = order;
    row.StepName = step.Name;
    row.Status = "queued";
    row.TimeoutSeconds = step.TimeoutSeconds;
    row.CommandText = Substituted(step.Command, vars);
    row.ScriptText = Substituted(step.ScriptText, vars);
    row.ShellPath = Substituted(step.ShellPath, vars);
    row.WorkingDir = Substituted(step.WorkingDir, vars);
    if (auto created = db::Q.JobRunStep.Create(row); !created) {
      logger.Warn("precreate shell step", {{"error", created.error()}, {"order", order}, {"step", step.Name}});
    }
  }
}

// The step as the runners take it, with the variables known now.
shellrun::ShellCommand stepCommand(const ShellActionStep& step, const Vars& vars) {
  shellrun::ShellCommand cmd;
  // An empty path goes as it is: an agent then chooses its own shell, the
  // local and SSH runners start the default one.
  cmd.shell_path = substituteVars(step.ShellPath.value_or(""), &vars);
  cmd.run_mode = step.RunMode.value_or("");
  cmd.command = Substituted(step.Command, vars);
  cmd.script_text = Substituted(step.ScriptText, vars);
  cmd.working_dir = Substituted(step.WorkingDir, vars);
  std::map<std::string, std::string> env;
  if (step.EnvJSON && step.EnvJSON->is_object()) {
    for (const auto& [name, value] : step.EnvJSON->items()) {
      if (value.is_string()) env[name] = substituteVars(value.get_ref<const std::string&>(), &vars);
    }
  }
  cmd.env = std::move(env);
  const std::int64_t max_bytes = step.OutputCaptureMaxBytes.value_or(0);
  cmd.output.max_bytes = max_bytes >= 1 ? max_bytes : kDefaultCaptureBytes;
  const std::string truncation = step.OutputTruncation.value_or("");
  cmd.output.mode = truncation.empty() ? "tail" : truncation;
  return cmd;
}

// The texts a step report carries, as executed.
Json textFields(const ShellActionStep& step, const shellrun::ShellCommand& cmd, const Vars& vars) {
  Json fields = Json::object();
  if (cmd.command) fields["command_text"] = *cmd.command;
  if (cmd.script_text) fields["script_text"] = *cmd.script_text;
  if (std::string path = substituteVars(step.ShellPath.value_or(""), &vars); !path.empty()) {
    fields["shell_path"] = std::move(path);
  }
  if (cmd.working_dir) fields["working_dir"] = *cmd.working_dir;
  return fields;
}

shellrun::RunResult runStep(const base::Context& step_ctx, const shellrun::ShellCommand& cmd,
                            const ShellConnection& conn, const std::string& agent_id, const std::string& mode) {
  const shellrun::Privilege priv{conn.Sudo.value_or(false), conn.RunAsUser, conn.SudoPassword};
  if (!agent_id.empty()) {
    std::optional<shellrun::SSHConfig> hop;
    if (mode == "ssh") hop = shellrun::SSHHopOf(conn);
    return shellrun::RunAgent(step_ctx, agent_id, cmd, hop, priv);
  }
  if (mode == "localhost" || mode.empty()) return shellrun::RunLocal(step_ctx, cmd, priv);
  return shellrun::RunSSH(step_ctx, &conn, cmd);
}

// The output row and the exit code of a step that ran; a missing run or
// step row, or a failed write, leaves the step's judgement unchanged.
void storeOutput(const std::string& runID, int index, const shellrun::RunResult& run) {
  const auto run_row = runRowID(runID);
  if (!run_row) return;
  auto step_row = db::Q.JobRunStep
                      .Where(db::Q.JobRunStep.RunID.Eq(*run_row),
                             db::Q.JobRunStep.StepOrder.Eq(static_cast<std::int64_t>(index) + 1))
                      .Select({db::Q.JobRunStep.ID})
                      .First();
  if (!step_row || !step_row->ID) return;
  db::models::JobRunShellIo io;
  io.StepID = *step_row->ID;
  io.StdoutText = run.stdout_data.bytes;
  io.StderrText = run.stderr_data.bytes;
  io.StdoutTruncated = run.stdout_data.truncated;
  io.StderrTruncated = run.stderr_data.truncated;
  io.StdoutBytes = static_cast<std::int64_t>(run.stdout_data.bytes.size());
  io.StderrBytes = static_cast<std::int64_t>(run.stderr_data.bytes.size());
  io.StdoutTotalBytes = run.stdout_data.total_bytes;
  io.StderrTotalBytes = run.stderr_data.total_bytes;
  // The output and the exit code go to the store's writer as one
  // transaction, without waiting for its commit (as the web-task loop's
  // exchange does): the writer keeps this thread's order.
  db::Q.PostTransactionHandle(
      [io = std::move(io), step_id = *step_row->ID,
       exit_code = static_cast<std::int64_t>(run.exit_code)](const db::Handle& h) mutable -> base::Status {
        (void)db::jobRunShellIoDo(h, "job_run_shell_io").Create(io);
        (void)db::jobRunStepDo(h, "job_run_steps")
            .Where(db::Q.JobRunStep.ID.Eq(step_id))
            .UpdateSimple({db::Q.JobRunStep.ExitCode.Value(exit_code)});
        return base::Ok();
      },
      [](const base::Status&) {});
}

RunOutcome runShellJobSteps(const base::Context& ctx, const log::Logger& logger, const db::models::Job& job,
                            const db::models::Action& action, const std::string& runID, Vars& vars) {
  auto steps = db::Q.ShellActionStep.Where(db::Q.ShellActionStep.ActionID.Eq(action.ID.value_or(job.ActionID)))
                   .Order(db::Q.ShellActionStep.StepOrder.Asc())
                   .Find();
  if (!steps) {
    logger.Error("load shell steps", {{"error", steps.error()}});
    return Failed("failed to load shell action steps", steps.error());
  }
  if (steps->empty()) return RunOutcome{"success", "no steps", std::nullopt};
  if (!job.ShellConnectionID || *job.ShellConnectionID == 0) {
    return Failed("missing shell connection id", base::Error("missing shell_connection_id"));
  }
  auto stored = db::Q.ShellConnection.Where(db::Q.ShellConnection.ID.Eq(*job.ShellConnectionID)).First();
  if (!stored) {
    logger.Error("load shell connection", {{"error", stored.error()}});
    return Failed("failed to load shell connection", stored.error());
  }
  auto conn = DecryptShellConnection(*stored);
  if (!conn) {
    logger.Error("decrypt shell connection", {{"error", conn.error()}});
    return Failed("failed to decrypt shell connection", conn.error());
  }

  precreateShellSteps(logger, runID, *steps, vars);

  const std::string agent_id(base::TrimSpace(conn->AgentUUID.value_or("")));
  const std::string mode = base::ToLower(conn->Mode);
  progress::Store& progress = progress::Default();
  const std::int64_t jobID = job.ID.value_or(0);

  for (std::size_t i = 0; i < steps->size(); ++i) {
    const ShellActionStep& step = (*steps)[i];
    const int index = static_cast<int>(i);
    if (ctx.Done()) {
      progress.OnStepFinished(jobID, runID, index, step.Name, "canceled", "canceled", std::nullopt);
      return Canceled(ctx);
    }
    progress.OnStepStarted(jobID, runID, index, step.Name);

    const shellrun::ShellCommand cmd = stepCommand(step, vars);
    shellrun::RunResult run;
    {
      auto step_ctx = base::WithTimeout(ctx, StepTimeout(step.TimeoutSeconds));
      run = runStep(step_ctx.ctx, cmd, *conn, agent_id, mode);
      step_ctx.cancel();
    }
    storeOutput(runID, index, run);

    Json fields = textFields(step, cmd, vars);
    // A user's cancel ends the step and the run as canceled, whatever the
    // step's on-failure rule; a step that finished before the cancel took
    // effect is judged as usual.
    if (ctx.Done() && run.RunnerFailed()) {
      progress.OnStepFinished(jobID, runID, index, step.Name, "canceled", "canceled", fields);
      return Canceled(ctx);
    }

    // A process that ran to its end is judged by its exit code and output
    // on every path (an exit-status error only restates the code); only a
    // run that did not complete is a failure of the runner.
    bool ok = run.exit_code == 0;
    std::string judgement = ok ? "" : fmt::format("exit {}", run.exit_code);
    if (HasDocument(step.Expectation)) {
      ExpectationOutcome verdict =
          evaluateShellExpectation(*step.Expectation, run.exit_code, run.stdout_data.bytes, run.stderr_data.bytes,
                                   run.stdout_data.truncated, run.stderr_data.truncated, cmd.output.mode, &vars);
      Json meta = Json::object();
      for (const auto& [key, value] : verdict.meta) meta[key] = value.ToJson();
      meta.update(fields);
      fields = std::move(meta);
      ok = verdict.ok;
      judgement = std::move(verdict.message);
    }

    if (HasDocument(step.OutputCapture)) {
      auto captured = captureShellVariables(&*step.OutputCapture, run.stdout_data.bytes, run.stderr_data.bytes);
      if (captured && !captured->empty()) {
        Json map = Json::object();
        for (const auto& [name, value] : *captured) map[name] = value.ToJson();
        fields["captured_vars"] = map;
        fields["result_lines"] = Json::array({map});
        for (auto& [name, value] : *captured) vars.insert_or_assign(name, std::move(value));
      }
    }

    std::optional<base::Error> failure;
    std::string detail;
    if (run.RunnerFailed()) {
      failure = run.error;
      detail = run.error->message();
    } else if (!ok) {
      detail = judgement;
    } else {
      progress.OnStepFinished(jobID, runID, index, step.Name, "success", "ok", fields);
      continue;
    }
    fields["error_message"] = detail;
    if (EndsRun(step.OnFailure)) {
      progress.OnStepFinished(jobID, runID, index, step.Name, "error", detail, fields);
      return Failed(detail, std::move(failure));
    }
    progress.OnStepFinished(jobID, runID, index, step.Name, "warning", detail + " (continuing)", fields);
  }
  return RunOutcome{"success", "ok", std::nullopt};
}

}  // namespace

RunOutcome executeShellJob(const base::Context& ctx, const log::Logger& logger, const db::models::Job& job,
                           const db::models::Action& action, const std::string& runID, Vars& vars) {
  RunOutcome outcome = runShellJobSteps(ctx, logger, job, action, runID, vars);
  AwaitPostedWrites();
  return outcome;
}

}  // namespace orvalis::execution
