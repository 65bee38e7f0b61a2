/*
 * Runs the steps of a database, shell or web action one after another and returns a record of
 * each, without storing anything itself. Each public Test function decrypts what it needs, picks
 * an agent or a direct runner, and hands a per-step function to runDryRunSteps, which owns the
 * loop. A step substitutes or binds the variables, executes, judges the outcome and, on success,
 * captures new values; the loop writes these into the same variable map that the next step reads.
 * The ToJson overloads then turn the records into ordered JSON.
 */
#include "internal/execution/dry_run.h"

#include "internal/execution/connection_secrets.h"
#include "internal/execution/web_request.h"

#include <chrono>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "internal/base/text.h"
#include "internal/execution/captures.h"
#include "internal/execution/executor.h"
#include "internal/execution/expect_shell_web.h"
#include "internal/execution/expect_sql.h"
#include "internal/execution/templates.h"
#include "internal/log/log.h"
#include "internal/secret/secret.h"
#include "internal/shellrun/agent_runner.h"
#include "internal/shellrun/local_runner.h"
#include "internal/shellrun/shell.h"
#include "internal/shellrun/ssh_runner.h"
#include "internal/sqlrunner/runner.h"
#include "internal/webtaskrun/agent_runner.h"
#include "internal/webtaskrun/local_runner.h"
#include "internal/webtaskrun/request.h"
#include "pkg/sqlutil/sqlutil.h"

namespace orvalis::execution {

namespace {

using base::Json;
using base::OrderedJson;

constexpr std::string_view kSuccess = "success";
constexpr std::string_view kError = "error";
// Used when a shell step sets no output limit or one below 1.
constexpr std::int64_t kDefaultCaptureBytes = 65536;

// A stored JSON null counts as no document, so the step falls back to its default judgement.
bool HasDocument(const std::optional<Json>& doc) { return doc && !doc->is_null(); }

// Absent, empty and exactly "exit" stop the dry run at a failed step.
bool StopsAtFailure(const std::optional<std::string>& on_failure) {
  return !on_failure || on_failure->empty() || *on_failure == "exit";
}

// The fallback ensures that a stopped run carries an error even if the context reports none.
base::Error ContextError(const base::Context& ctx) {
  return ctx.Err().value_or(base::Error(std::string(base::kContextCanceled)));
}

// Trimming makes a blank identifier equal to none, so "  " selects the direct runner and not an
// agent with an empty name.
std::string AgentID(const std::optional<std::string>& agent_uuid) {
  return std::string(base::TrimSpace(agent_uuid.value_or("")));
}

// The frame every kind shares: order and name, the cancellation checks, the
// captured values written back for later steps, and the on-failure rule.
// `run_step` runs one step within its time limit and fills the rest of the
// record (captures only after success); `before_step` sees each step first.
template <typename StepResult, typename Step, typename RunStep, typename BeforeStep>
DryRunResult<StepResult> runDryRunSteps(const base::Context& ctx, const std::vector<Step>& steps, Vars& vars,
                                        RunStep&& run_step, BeforeStep&& before_step) {
  DryRunResult<StepResult> out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    // The hook runs ahead of the cancellation check, so a step can be announced and then not run.
    before_step(i, step);
    if (ctx.Done()) {
      out.error = ContextError(ctx);
      return out;
    }
    StepResult result = run_step(step, StepTimeout(step.TimeoutSeconds));
    // Order counts from 1: the step at index 0 is recorded as 1. Both fields are set here, after
    // run_step has returned, so a step function need not fill them.
    result.Order = static_cast<std::int64_t>(i) + 1;
    result.Name = step.Name;
    // The caller's run_step reads this same map by reference, which is how a value captured in
    // step 1 reaches step 2. A captured name replaces an earlier variable of that name.
    for (const auto& [name, value] : result.CapturedVars) vars.insert_or_assign(name, value);
    // Must be read before the record is moved into the results on the next line.
    const bool failed = result.Status == kError;
    out.results.push_back(std::move(result));
    // A cancel while the step ran ends the dry run whatever the step's rule;
    // the step's own failure is not the reason it stopped.
    if (ctx.Done()) {
      out.error = ContextError(ctx);
      return out;
    }
    // The failed step is already in the results when the loop ends, and no call-level error is
    // set: its own record tells what happened.
    if (failed && StopsAtFailure(step.OnFailure)) break;
  }
  return out;
}

constexpr auto NoHook = [](std::size_t, const auto&) {};

void PassStep(auto& result, std::string message = "ok") {
  result.Status = kSuccess;
  result.ExpectationOK = true;
  result.ExpectationMsg = std::move(message);
}

// Leaves ExecutionError alone. Callers pass an empty message and set that field when the step
// could not run or be judged, and pass a message when an expectation or exit code was not met.
void FailStep(auto& result, std::string expectation_message) {
  result.Status = kError;
  result.ExpectationOK = false;
  result.ExpectationMsg = std::move(expectation_message);
}

// --- SQL ---------------------------------------------------------------

DatabaseStepTestResult runDatabaseStep(sqlrunner::SessionRunner& session, const base::Context& step_ctx,
                                       const db::models::ActionStep& step, const std::string& driver,
                                       const Vars& vars) {
  // Binds, executes, judges and captures, in that order. A binding failure returns before
  // ExecutedCode is filled, so the record then shows no statement.
  DatabaseStepTestResult r;
  auto bound = sqlutil::BindParams(driver, step.SqlText, vars);
  if (!bound) {
    FailStep(r, "");
    r.ExecutionError = bound.error().message();
    return r;
  }
  r.ExecutedCode = bound->sql;
  r.ExecutedArgs = bound->args;

  std::int64_t rows_count = 0;
  std::int64_t rows_affected = 0;
  std::vector<Row> rows;
  std::optional<base::Error> failure;
  // The kind of statement decides which count is filled: a query sets rows_count and the rows and
  // leaves rows_affected at 0, while any other statement does the reverse. The expectation
  // receives both.
  if (isSelectLike(step.SqlText)) {
    auto q = session.Query(step_ctx, bound->sql, bound->args, ResultRowCap());
    rows_count = q.rows_count;
    rows = std::move(q.rows_sample);
    failure = std::move(q.error);
  } else if (auto n = session.Exec(step_ctx, bound->sql, bound->args)) {
    rows_affected = *n;
  } else {
    failure = n.error();
  }
  if (failure) {
    // Rows read before a failure are not reported: the step did not run.
    FailStep(r, "");
    r.ExecutionError = failure->message();
    return r;
  }
  r.RowsCount = rows_count;
  r.RowsAffected = rows_affected;
  r.ResultLines = std::move(rows);

  // Three outcomes are kept apart: an expectation that cannot be evaluated becomes an execution
  // error, one that is not met gives its message, and a missing one passes.
  if (!HasDocument(step.Expectation)) {
    PassStep(r);
  } else if (auto verdict = evaluateExpectation(*step.Expectation, r.RowsCount, r.RowsAffected, r.ResultLines, &vars);
             !verdict) {
    FailStep(r, "");
    r.ExecutionError = "expectation evaluation error: " + verdict.error().message();
  } else if (verdict->ok) {
    PassStep(r);
  } else {
    FailStep(r, verdict->message);
  }

  // Tested after judging, so a step whose expectation failed passes no values on to later steps.
  if (r.Status == kSuccess && HasDocument(step.OutputCapture)) {
    if (auto captured = captureDatabaseVariables(&*step.OutputCapture, r.RowsCount, r.ResultLines)) {
      r.CapturedVars = std::move(*captured);
    }
  }
  return r;
}

// --- shell -------------------------------------------------------------


std::optional<std::string> Substituted(const std::optional<std::string>& text, const Vars& vars) {
  // Absent text stays absent instead of becoming empty, so the command still shows which fields
  // the step had set.
  if (!text) return std::nullopt;
  return substituteVars(*text, &vars);
}

shellrun::ShellCommand shellCommand(const db::models::ShellActionStep& step, const db::models::ShellConnection& conn,
                                    const std::string& mode, const Vars& vars) {
  // Builds the command with variables already substituted into the path, command, script,
  // directory and environment values; run mode and output settings are taken as stored.
  shellrun::ShellCommand cmd;
  const std::string shell_path = step.ShellPath.value_or("");
  // The step's own path wins. Without one, an agent working on its own host gets an empty path,
  // and the remaining cases, including an agent with mode "ssh", get the default shell.
  if (!shell_path.empty()) {
    cmd.shell_path = substituteVars(shell_path, &vars);
  } else if (!AgentID(conn.AgentUUID).empty() && (mode == "localhost" || mode.empty())) {
    cmd.shell_path.clear();  // the agent picks its shell
  } else {
    cmd.shell_path = shellrun::kDefaultShellPath;
  }
  cmd.run_mode = step.RunMode.value_or("");
  cmd.command = Substituted(step.Command, vars);
  cmd.script_text = Substituted(step.ScriptText, vars);
  cmd.working_dir = Substituted(step.WorkingDir, vars);
  // Environment names are used as written and values that are not strings are dropped: {"A": "x",
  // "B": 1} sets only A. If the document is not an object, the environment stays unset, which
  // differs from an empty map.
  if (step.EnvJSON && step.EnvJSON->is_object()) {
    std::map<std::string, std::string> env;
    for (const auto& [name, value] : step.EnvJSON->items()) {
      if (value.is_string()) env[name] = substituteVars(value.get_ref<const std::string&>(), &vars);
    }
    cmd.env = std::move(env);
  }
  // An absent limit, 0 and -5 all become 65536, while 1 is kept as 1.
  const std::int64_t max_bytes = step.OutputCaptureMaxBytes.value_or(0);
  cmd.output.max_bytes = max_bytes >= 1 ? max_bytes : kDefaultCaptureBytes;
  const std::string truncation = step.OutputTruncation.value_or("");
  cmd.output.mode = truncation.empty() ? "tail" : truncation;
  return cmd;
}

shellrun::RunResult runShell(const base::Context& step_ctx, const shellrun::ShellCommand& cmd,
                             const db::models::ShellConnection& conn, const std::string& mode) {
  // The agent and local paths receive the privilege settings separately; the SSH path takes the
  // whole connection instead.
  const shellrun::Privilege priv{conn.Sudo.value_or(false), conn.RunAsUser, conn.SudoPassword};
  // The agent is checked before the mode, so with one set even an SSH connection goes through it,
  // carrying the SSH settings as a further hop. Without an agent, a mode other than "localhost" or
  // empty goes to RunSSH.
  if (const std::string agent = AgentID(conn.AgentUUID); !agent.empty()) {
    std::optional<shellrun::SSHConfig> hop;
    if (mode == "ssh") hop = shellrun::SSHHopOf(conn);
    return shellrun::RunAgent(step_ctx, agent, cmd, hop, priv);
  }
  if (mode == "localhost" || mode.empty()) return shellrun::RunLocal(step_ctx, cmd, priv);
  return shellrun::RunSSH(step_ctx, &conn, cmd);
}

ShellStepTestResult runShellStep(const base::Context& ctx, base::Duration limit,
                                 const db::models::ShellActionStep& step, const db::models::ShellConnection& conn,
                                 const std::string& mode, const Vars& vars) {
  const shellrun::ShellCommand cmd = shellCommand(step, conn, mode, vars);
  ShellStepTestResult r;
  // Mirrors what the record should show: a non-empty script takes precedence over the command, and
  // an empty script falls through to it.
  if (cmd.script_text && !cmd.script_text->empty()) {
    r.ExecutedCode = *cmd.script_text;
  } else if (cmd.command) {
    r.ExecutedCode = *cmd.command;
  }

  shellrun::RunResult run;
  {
    // The time limit covers the run alone; judging and capturing happen after this scope has ended
    // and its context has been cancelled.
    auto step_ctx = base::WithTimeout(ctx, limit);
    run = runShell(step_ctx.ctx, cmd, conn, mode);
    step_ctx.cancel();
  }
  // Copied before the failure check, so output gathered by a run that did not complete still
  // appears in the record.
  r.ExitCode = run.exit_code;
  r.Stdout = std::move(run.stdout_data.bytes);
  r.Stderr = std::move(run.stderr_data.bytes);
  r.StdoutTruncated = run.stdout_data.truncated;
  r.StderrTruncated = run.stderr_data.truncated;

  // A process that ran to its end is judged by its exit code and output on
  // every path; only a run that did not complete is a runner failure.
  if (run.RunnerFailed()) {
    FailStep(r, "");
    r.ExecutionError = run.error->message();
    return r;
  }
  // An expectation replaces the exit code rule: a command that exits with 3 passes if the verdict
  // is ok. Without one only 0 passes, and 3 gives the message "exit 3".
  if (HasDocument(step.Expectation)) {
    ExpectationOutcome verdict = evaluateShellExpectation(*step.Expectation, r.ExitCode, r.Stdout, r.Stderr,
                                                          r.StdoutTruncated, r.StderrTruncated, cmd.output.mode, &vars);
    if (verdict.ok) {
      PassStep(r);
    } else {
      FailStep(r, verdict.message);
    }
  } else if (r.ExitCode == 0) {
    PassStep(r);
  } else {
    FailStep(r, fmt::format("exit {}", r.ExitCode));
  }

  if (r.Status == kSuccess && HasDocument(step.OutputCapture)) {
    if (auto captured = captureShellVariables(&*step.OutputCapture, r.Stdout, r.Stderr)) {
      r.CapturedVars = std::move(*captured);
    }
  }
  return r;
}

// --- web task ------------------------------------------------------------


struct WebTaskTarget {
  // Holds references only, so the connection, credentials and runner must outlive each step that
  // uses it.
  const db::models::WebtaskConnection& conn;
  const std::optional<webtaskrun::Credentials>& credentials;
  const webtaskrun::WebTaskRunner& runner;
};

WebTaskStepTestResult runWebTaskStep(const base::Context& ctx, base::Duration limit,
                                     const db::models::WebtaskActionStep& step, const WebTaskTarget& target,
                                     const Vars& vars) {
  const WebRequest req = BuildWebRequest(target.conn, target.credentials, step, vars);
  const std::string& credential_header = req.credential_header;

  WebTaskStepTestResult r;
  // The time limit goes to the runner as an argument, unlike in the other kinds, which wrap the
  // context themselves.
  auto sent = target.runner.Execute(ctx, step.Method, req.url, req.headers, req.body, limit, credential_header);
  if (!sent) {
    FailStep(r, "");
    r.ExecutionError = sent.error().message();
    return r;
  }
  const webtaskrun::WebTaskResult& res = *sent;
  // Provisional: an answer arrived, but an unmet expectation below turns this into an error.
  r.Status = kSuccess;
  r.RequestMethod = res.RequestMethod;
  r.RequestURL = res.RequestURL;
  std::map<std::string, std::string> shown;
  for (const auto& [name, value] : res.RequestHeaders.value_or(webtaskrun::HeaderMap{})) {
    // Names are compared without regard to case, so the header that carries the credential is
    // masked even if the request spells it differently from the name given.
    const bool credential = !credential_header.empty() && base::ToLower(name) == base::ToLower(credential_header);
    shown[name] = credential ? "<redacted>" : value;
  }
  r.RequestHeaders = std::move(shown);
  r.RequestBody = res.RequestBody.value_or("");
  r.ResponseStatus = res.StatusCode;
  std::map<std::string, std::string> first_values;
  // The record keeps one value per header: {"a", "b"} shows "a" and an empty list shows "".
  // Expectations and captures get the full lists through the view below.
  for (const auto& [name, values] : res.ResponseHeaders) first_values[name] = values.empty() ? "" : values.front();
  r.ResponseHeaders = std::move(first_values);
  r.ResponseBody = res.ResponseBody;
  // The cast cuts off fractions, so 1.9 ms is reported as 1.
  r.LatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(res.Latency).count();

  // Points into the result held by `sent`, which lives until the function returns.
  const WebResponseView view{res.StatusCode, &res.ResponseHeaders, res.ResponseBody, res.Latency};
  if (HasDocument(step.Expectation)) {
    ExpectationOutcome verdict = evaluateWebTaskExpectation(*step.Expectation, view, &vars);
    r.ExpectationOK = verdict.ok;
    // The verdict's message is kept when it passes too, where the SQL and shell steps put "ok".
    r.ExpectationMsg = std::move(verdict.message);
    if (!verdict.ok) r.Status = kError;
  } else {
    PassStep(r);
  }

  if (r.Status == kSuccess && HasDocument(step.ResponseCapture)) {
    if (auto captured = captureWebTaskVariables(&*step.ResponseCapture, view)) r.CapturedVars = std::move(*captured);
  }
  return r;
}

// --- JSON ----------------------------------------------------------------

OrderedJson ValueJson(const Value& value) { return OrderedJson(value.ToJson()); }

OrderedJson VarsJson(const Vars& vars) {
  OrderedJson obj = OrderedJson::object();
  for (const auto& [name, value] : vars) obj[name] = ValueJson(value);
  return obj;
}

OrderedJson TextsJson(const std::optional<std::map<std::string, std::string>>& texts) {
  // Becomes JSON null, so headers that were not recorded differ from a recorded but empty set,
  // which is {}.
  if (!texts) return nullptr;
  OrderedJson obj = OrderedJson::object();
  for (const auto& [name, value] : *texts) obj[name] = value;
  return obj;
}

// The JSON object keeps insertion order, so calling this first and Closing last gives the three
// kinds of record the same opening and closing keys.
void Common(OrderedJson& j, const auto& r) {
  j["order"] = r.Order;
  j["name"] = r.Name;
  j["status"] = r.Status;
}

void Closing(OrderedJson& j, const auto& r) {
  j["expectationOk"] = r.ExpectationOK;
  j["expectationMsg"] = r.ExpectationMsg;
  // These two keys appear only when they hold something; readers must treat a missing key as
  // empty.
  if (!r.ExecutionError.empty()) j["executionError"] = r.ExecutionError;
  if (!r.CapturedVars.empty()) j["capturedVars"] = VarsJson(r.CapturedVars);
}

}  // namespace

DryRunResult<DatabaseStepTestResult> TestDatabaseAction(const base::Context& ctx,
                                                        const std::vector<db::models::ActionStep>& steps,
                                                        const db::models::DbConnection& conn, Vars vars) {
  // The variables arrive by value, so captures change this call's copy and not the caller's map.
  DryRunResult<DatabaseStepTestResult> out;
  const std::string driver = base::ToLower(conn.Driver);
  std::string dsn;
  if (conn.Dsn) {
    // An unreadable address must not become an empty one: the clients would
    // connect to their defaults, SQLite to a throw-away database.
    auto plain = secret::Decrypt(*conn.Dsn);
    if (!plain) {
      out.error = base::Wrap(plain.error(), "decrypt connection dsn");
      return out;
    }
    dsn = std::move(*plain);
  }

  std::unique_ptr<sqlrunner::SQLRunner> runner;
  if (const std::string agent = AgentID(conn.AgentUUID); !agent.empty()) {
    runner = std::make_unique<sqlrunner::AgentRunner>(agent);
  } else {
    runner = std::make_unique<sqlrunner::LocalRunner>();
  }

  // Set as soon as the callback is entered, to tell a failure to open from one that comes after
  // the steps have run.
  bool opened = false;
  // All steps share one session, so what a step leaves in it, such as a temporary table, is there
  // for the next.
  auto session = runner->RunInSession(ctx, driver, dsn, [&](sqlrunner::SessionRunner& s) -> base::Status {
    opened = true;
    auto run_step = [&](const db::models::ActionStep& step, base::Duration limit) {
      // Each step gets a fresh limit under the caller's context, so a slow step does not use up
      // the time of those after it.
      auto step_ctx = base::WithTimeout(ctx, limit);
      DatabaseStepTestResult r = runDatabaseStep(s, step_ctx.ctx, step, driver, vars);
      step_ctx.cancel();
      return r;
    };
    out = runDryRunSteps<DatabaseStepTestResult>(ctx, steps, vars, run_step, NoHook);
    // Step failures live in `out`, so the callback itself reports success even when a step failed.
    return base::Ok();
  });
  if (!session) {
    // Only a session that never opened is the call's error; once steps ran,
    // a failure to close it changes none of their results.
    if (!opened) out = DryRunResult<DatabaseStepTestResult>{{}, session.error()};
  }
  return out;
}

DryRunResult<ShellStepTestResult> TestShellAction(const base::Context& ctx,
                                                  const std::vector<db::models::ShellActionStep>& steps,
                                                  const db::models::ShellConnection& conn, Vars vars) {
  // Done once before the loop; a secret that cannot be decrypted ends the call with an error and
  // no step records.
  auto plain = DecryptShellConnection(conn);
  if (!plain) return {{}, plain.error()};
  // The mode comparisons further on are exact and in lower case, so "SSH" has to be lowered here.
  const std::string mode = base::ToLower(plain->Mode);
  auto run_step = [&](const db::models::ShellActionStep& step, base::Duration limit) {
    return runShellStep(ctx, limit, step, *plain, mode, vars);
  };
  return runDryRunSteps<ShellStepTestResult>(ctx, steps, vars, run_step, NoHook);
}

DryRunResult<WebTaskStepTestResult> TestWebTaskAction(const base::Context& ctx,
                                                      const std::vector<db::models::WebtaskActionStep>& steps,
                                                      const db::models::WebtaskConnection& conn, Vars vars) {
  log::Info("Testing Web Task Action",
            {{"steps_count", static_cast<std::int64_t>(steps.size())}, {"conn_id", conn.ID.value_or(0)}});
  auto credentials = WebtaskCredentials(conn);
  if (!credentials) return {{}, credentials.error()};

  // Owned here for the whole call, since the target built below only refers to it.
  std::unique_ptr<webtaskrun::WebTaskRunner> runner;
  if (const std::string agent = AgentID(conn.AgentUUID); !agent.empty()) {
    runner = std::make_unique<webtaskrun::AgentRunner>(agent);
  } else {
    runner = std::make_unique<webtaskrun::LocalRunner>(webtaskrun::NewLocalRunner());
  }
  const WebTaskTarget target{conn, *credentials, *runner};

  auto before_step = [](std::size_t i, const db::models::WebtaskActionStep& step) {
    log::Info("Running test step", {{"step", static_cast<std::int64_t>(i) + 1},
                                    {"name", step.Name},
                                    {"url", webtaskrun::LogURL(step.URL)},
                                    {"method", step.Method}});
  };
  auto run_step = [&](const db::models::WebtaskActionStep& step, base::Duration limit) {
    return runWebTaskStep(ctx, limit, step, target, vars);
  };
  return runDryRunSteps<WebTaskStepTestResult>(ctx, steps, vars, run_step, before_step);
}

Vars DryRunVars(const base::Json* variables) {
  Vars vars;
  // No document and one that is not an object both start the run with no variables. Otherwise
  // {"n": 5} yields one variable, "n", converted from the JSON number.
  if (variables == nullptr || !variables->is_object()) return vars;
  for (const auto& [name, value] : variables->items()) vars.insert_or_assign(name, Value::FromJson(value));
  return vars;
}

OrderedJson ToJson(const DatabaseStepTestResult& r) {
  OrderedJson j = OrderedJson::object();
  Common(j, r);
  j["executedCode"] = r.ExecutedCode;
  // Arguments and result rows are left out when empty, while both counts are written even at 0.
  if (!r.ExecutedArgs.empty()) {
    OrderedJson args = OrderedJson::array();
    for (const auto& v : r.ExecutedArgs) args.push_back(ValueJson(v));
    j["executedArgs"] = std::move(args);
  }
  j["rowsCount"] = r.RowsCount;
  j["rowsAffected"] = r.RowsAffected;
  if (!r.ResultLines.empty()) {
    OrderedJson lines = OrderedJson::array();
    for (const auto& row : r.ResultLines) {
      OrderedJson obj = OrderedJson::object();
      for (const auto& [column, value] : row) obj[column] = ValueJson(value);
      lines.push_back(std::move(obj));
    }
    j["resultLines"] = std::move(lines);
  }
  Closing(j, r);
  return j;
}

OrderedJson ToJson(const ShellStepTestResult& r) {
  OrderedJson j = OrderedJson::object();
  Common(j, r);
  j["executedCode"] = r.ExecutedCode;
  j["exitCode"] = r.ExitCode;
  j["stdout"] = r.Stdout;
  j["stderr"] = r.Stderr;
  j["stdoutTruncated"] = r.StdoutTruncated;
  j["stderrTruncated"] = r.StderrTruncated;
  Closing(j, r);
  return j;
}

OrderedJson ToJson(const WebTaskStepTestResult& r) {
  OrderedJson j = OrderedJson::object();
  Common(j, r);
  j["requestMethod"] = r.RequestMethod;
  j["requestUrl"] = r.RequestURL;
  j["requestHeaders"] = TextsJson(r.RequestHeaders);
  j["requestBody"] = r.RequestBody;
  j["responseStatus"] = r.ResponseStatus;
  j["responseHeaders"] = TextsJson(r.ResponseHeaders);
  j["responseBody"] = r.ResponseBody;
  j["latencyMs"] = r.LatencyMs;
  Closing(j, r);
  return j;
}

}  // namespace orvalis::execution
