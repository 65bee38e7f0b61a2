/*
 * Runs one run of a job and returns its final outcome. ExecuteJob loads the job, action and
 * variables, hands shell and web-task work to their own loops, and for SQL loads the steps,
 * decrypts the connection address, picks a local or agent runner and creates the queued step rows
 * before opening a session. Inside that session runSQLSteps takes the steps in order: bind, run
 * with retries, check the expectation, capture variables, report progress. The variable map and
 * the outcome are shared by reference between the two, so a captured value reaches later steps and
 * a failed step sets the run's result.
 */
#include "internal/execution/executor.h"

#include <chrono>
#include <random>
#include <set>

#include "internal/base/text.h"
#include "internal/db/gen.h"
#include "internal/execution/captures.h"
#include "internal/execution/expect_sql.h"
#include "internal/progress/progress.h"
#include "internal/secret/secret.h"
#include "internal/sqlrunner/runner.h"
#include "pkg/sqlutil/sqlutil.h"

namespace orvalis::execution {

namespace {

using base::Json;
using db::models::ActionStep;

RunOutcome Failed(std::string message, base::Error error) {
  return RunOutcome{"error", std::move(message), std::move(error)};
}

// Falls back to the standard cancel text when the context gives no error, so outcome.error is set
// after this call; runSQLSteps relies on that when it calls value() on it.
void SetCanceled(RunOutcome& outcome, const base::Context& ctx) {
  outcome = RunOutcome{"canceled", "canceled", ctx.Err().value_or(base::Error(std::string(base::kContextCanceled)))};
}

// A variable stored without a value is still entered, with an empty Value, so its name stays
// known. If a name occurs twice, the later row wins.
Vars LoadedVars(const std::vector<db::models::JobVariable>& rows) {
  Vars vars;
  for (const auto& row : rows) {
    vars.insert_or_assign(row.Name, row.Value ? Value(*row.Value) : Value());
  }
  return vars;
}

// Rows of steps that never begin stay "queued", so a run's page lists every
// step from the start; rows already there (a second call for the same run)
// are kept.
void precreateStepRows(const log::Logger& logger, const std::string& runID,
                       const std::vector<ActionStep>& steps, const std::string& driver, const Vars& vars) {
  // Step rows refer to the run by its numeric row id, not by the run's text id, so that is looked
  // up first. Failing here costs only the queued rows: it is logged and the run goes on.
  auto run = db::Q.JobRun.Where(db::Q.JobRun.RunUID.Eq(runID)).First();
  if (!run || !run->ID) {
    base::Error err = run ? base::Error("run row has no id") : run.error();
    logger.Warn("precreate steps: load run id failed", {{"error", err}});
    return;
  }
  std::int64_t run_row = *run->ID;
  std::set<std::int64_t> existing;
  if (auto rows = db::Q.JobRunStep.Where(db::Q.JobRunStep.RunID.Eq(run_row)).Find()) {
    for (const auto& r : *rows) {
      if (r.StepOrder) existing.insert(*r.StepOrder);
    }
  }
  std::vector<db::models::JobRunStep> missing;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // The order is the position in the list plus one, not the step's own StepOrder: steps[0] gets
    // 1. Progress calls use the zero-based index instead.
    std::int64_t order = static_cast<std::int64_t>(i) + 1;
    if (existing.contains(order)) continue;
    const ActionStep& step = steps[i];
    db::models::JobRunStep& row = missing.emplace_back();
    row.RunID = run_row;
    row.StepOrder = order;
    row.StepName = step.Name;
    row.Status = "queued";
    row.TimeoutSeconds = step.TimeoutSeconds;
    if (!step.SqlText.empty()) {
      // Bound with the variables known before the first step, so values captured during the run
      // are not in this text yet. If binding fails the row is still created, with empty SQL.
      auto bound = sqlutil::BindParams(driver, step.SqlText, vars);
      row.SqlText = bound ? bound->sql : std::string();
    }
  }
  if (missing.empty()) return;
  // One statement for all rows spares a commit per step; when it fails
  // (nothing was stored) each row is tried on its own, so one bad row
  // costs only itself.
  std::vector<db::models::JobRunStep> batch = missing;
  // Passes the copy, so the loop below starts from the rows as they were built, whatever this call
  // does to its argument.
  if (db::Q.JobRunStep.Create(batch)) return;
  for (auto& row : missing) {
    if (auto created = db::Q.JobRunStep.Create(row); !created) {
      logger.Warn("precreate step row", {{"error", created.error()},
                                         {"order", row.StepOrder.value_or(0)},
                                         {"step", row.StepName.value_or("")}});
    }
  }
}

// What one attempt of a statement produced.
struct Attempt {
  bool bound = false;
  std::string executed_code;
  Json executed_args;  // null when binding failed
  // Reported by the runner apart from the sampled rows, so take the count from here and not from
  // rows.size().
  std::int64_t rows_count = 0;
  std::vector<Row> rows;
  std::int64_t rows_affected = 0;
  std::optional<base::Error> error;
};

// Binds afresh on each call and returns every failure in Attempt::error. When binding fails the
// session is not touched, and the executed code stays empty.
Attempt runAttempt(sqlrunner::SessionRunner& session, const base::Context& ctx, const ActionStep& step,
                   const std::string& driver, const Vars& vars, bool select_like, std::int64_t row_cap) {
  Attempt a;
  auto bound = sqlutil::BindParams(driver, step.SqlText, vars);
  if (!bound) {
    a.error = bound.error();
    return a;
  }
  a.bound = true;
  a.executed_code = bound->sql;
  // An empty array, not null, for a statement without parameters; null is kept for a failed
  // binding.
  a.executed_args = Json::array();
  for (const auto& v : bound->args) a.executed_args.push_back(v.ToJson());
  if (select_like) {
    auto r = session.Query(ctx, bound->sql, bound->args, row_cap);
    // Count and rows are taken over even when the query reports an error; the caller looks at
    // error before it uses them for an expectation.
    a.rows_count = r.rows_count;
    a.rows = std::move(r.rows_sample);
    a.error = std::move(r.error);
  } else {
    auto n = session.Exec(ctx, bound->sql, bound->args);
    if (n) {
      a.rows_affected = *n;
    } else {
      a.error = n.error();
    }
  }
  return a;
}

// 500 ms plus up to 299 ms, so runs failing together do not retry in step.
base::Context::Clock::duration retryWait() {
  // One generator per thread, seeded on that thread's first use, so workers need no lock to share
  // it.
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> jitter(0, 299);
  return std::chrono::milliseconds(500 + jitter(rng));
}

Json RowJson(const Row& row) {
  Json obj = Json::object();
  for (const auto& [column, value] : row) obj[column] = value.ToJson();
  return obj;
}

void reportCanceled(std::int64_t jobID, const std::string& runID, int index, const ActionStep& step) {
  progress::Default().OnStepFinished(jobID, runID, index, step.Name, "canceled", "canceled", std::nullopt);
}

// A stored JSON null counts the same as no document at all.
bool HasDocument(const std::optional<Json>& doc) { return doc && !doc->is_null(); }

// Absent, empty and exactly "exit" end the run; any other word continues.
bool EndsRun(const std::optional<std::string>& on_failure) {
  return !on_failure || on_failure->empty() || *on_failure == "exit";
}

}  // namespace

bool isSelectLike(std::string_view sql_text) {
  // Must stay a named local: text below is a view into it. For example, "  SELECT 1" is a query,
  // while a statement that opens with a comment is not.
  std::string lowered = base::ToLower(sql_text);
  std::string_view text = base::TrimSpace(lowered);
  return text.starts_with("select") || text.starts_with("with") || text.starts_with("show ");
}

// The returned status tells whether the loop was cancelled, not whether the steps succeeded: a
// step failure that ends the run also returns Ok and is found only in outcome. On normal
// completion outcome is left untouched, so the caller must fill in the success value beforehand.
base::Status runSQLSteps(sqlrunner::SessionRunner& session, const std::vector<ActionStep>& steps,
                         const base::Context& ctx, std::int64_t jobID, const std::string& runID,
                         const std::string& driver, Vars& vars, RunOutcome& outcome) {
  progress::Store& progress = progress::Default();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const ActionStep& step = steps[i];
    const int index = static_cast<int>(i);
    // Checked before the step is announced, so a step reached after a cancel is reported as
    // canceled without ever being started.
    if (ctx.Done()) {
      reportCanceled(jobID, runID, index, step);
      SetCanceled(outcome, ctx);
      return base::Fail(outcome.error.value());
    }
    progress.OnStepStarted(jobID, runID, index, step.Name);

    const base::Duration limit = StepTimeout(step.TimeoutSeconds);
    // The setting counts retries, not tries: 1 gives two attempts, 0 gives one.
    const std::int64_t attempts = DefaultRetryCount() + 1;
    const std::int64_t row_cap = ResultRowCap();
    const bool select_like = isSelectLike(step.SqlText);

    Attempt last;
    for (std::int64_t attempt = 1; attempt <= attempts; ++attempt) {
      {
        // Each attempt gets the full limit anew, so with 30 s and two attempts a step can take
        // about a minute plus the wait between them.
        auto attempt_ctx = base::WithTimeout(ctx, limit);
        last = runAttempt(session, attempt_ctx.ctx, step, driver, vars, select_like, row_cap);
        attempt_ctx.cancel();
      }
      if (!last.error) break;
      // A user's cancel is never a failure of the step, whether it hit the
      // statement itself or the wait before the next attempt.
      if (ctx.Done() || (attempt < attempts && !base::SleepFor(ctx, retryWait()))) {
        reportCanceled(jobID, runID, index, step);
        SetCanceled(outcome, ctx);
        return base::Fail(outcome.error.value());
      }
    }

    Json fields = Json::object();
    fields["executed_code"] = last.executed_code;
    fields["executed_args"] = last.executed_args;
    if (select_like) {
      fields["rows_count"] = last.rows_count;
      if (!last.rows.empty()) {
        Json lines = Json::array();
        for (const auto& row : last.rows) lines.push_back(RowJson(row));
        fields["result_lines"] = std::move(lines);
      }
    } else {
      fields["rows_affected"] = last.rows_affected;
    }

    const bool has_expectation = HasDocument(step.Expectation);
    // Has three states besides success: empty when there was nothing to check or the SQL failed,
    // an error when the expectation could not be evaluated, and a value with ok false when it did
    // not hold.
    std::optional<base::Result<ExpectationOutcome>> verdict;
    if (!last.error && has_expectation) {
      verdict = evaluateExpectation(*step.Expectation, last.rows_count, last.rows_affected, last.rows, &vars);
      if (*verdict) {
        // Written after the count and row fields, so a meta entry of the same name replaces them;
        // the keys set further down replace meta in turn.
        for (const auto& [key, value] : (*verdict)->meta) fields[key] = value.ToJson();
      }
    }
    if (has_expectation) fields["expectation"] = *step.Expectation;

    std::optional<std::string> failure_text;
    std::optional<base::Error> failure;
    if (last.error) {
      fields["error_code"] = "sql_error";
      failure_text = last.error->message();
      failure = last.error;
    } else if (verdict && !*verdict) {
      failure_text = "expectation error: " + verdict->error().message();
      fields["expect_ok"] = false;
      fields["expect_message"] = *failure_text;
      fields["error_code"] = "expectation_eval_error";
      failure = verdict->error();
    } else if (verdict && !(*verdict)->ok) {
      failure_text = (*verdict)->message;
      fields["expect_ok"] = false;
      fields["expect_message"] = *failure_text;
      // The error stays generic; the specific text travels in failure_text and becomes the
      // outcome's message.
      failure = base::Error("assertion failed");
    }

    if (failure_text) {
      fields["error_message"] = *failure_text;
      if (EndsRun(step.OnFailure)) {
        progress.OnStepFinished(jobID, runID, index, step.Name, "error", *failure_text, std::move(fields));
        outcome = RunOutcome{"error", *failure_text, failure};
        return base::Ok();
      }
      progress.OnStepFinished(jobID, runID, index, step.Name, "warning", *failure_text + " (continuing)",
                              std::move(fields));
      // Skips the capture below, so variables keep their earlier values. The outcome is not
      // changed, so a run whose failures all continue still ends as "success".
      continue;
    }

    if (has_expectation) {
      fields["expect_ok"] = true;
      fields["expect_message"] = "ok";
    }
    if (HasDocument(step.OutputCapture)) {
      if (auto captured = captureDatabaseVariables(&*step.OutputCapture, last.rows_count, last.rows)) {
        // Replaces a job variable of the same name; the next step's binding sees the new value.
        for (auto& [name, value] : *captured) vars.insert_or_assign(name, std::move(value));
      }
    }
    progress.OnStepFinished(jobID, runID, index, step.Name, "success", "ok", std::move(fields));
  }
  return base::Ok();
}

void AwaitPostedWrites() {
  (void)db::Q.TransactionHandle([](const db::Handle&) { return base::Ok(); });
}

RunOutcome ExecuteJob(const base::Context& ctx, std::int64_t jobID, const std::string& runID) {
  const auto started = std::chrono::steady_clock::now();
  const log::Logger logger =
      log::Logger().With({{"component", "executor"}, {"job_id", jobID}, {"run_id", runID}});

  auto job = db::Q.Job.Where(db::Q.Job.ID.Eq(jobID)).First();
  if (!job) {
    logger.Error("load job", {{"error", job.error()}});
    return Failed("failed to load job", job.error());
  }
  auto action = db::Q.Action.Where(db::Q.Action.ID.Eq(job->ActionID)).First();
  if (!action) {
    logger.Error("load action", {{"error", action.error()}});
    return Failed("failed to load action", action.error());
  }
  auto var_rows = db::Q.JobVariable.Where(db::Q.JobVariable.JobID.Eq(jobID)).Find();
  if (!var_rows) {
    logger.Error("load job vars", {{"error", var_rows.error()}});
    return Failed("failed to load variables", var_rows.error());
  }
  Vars vars = LoadedVars(*var_rows);

  const std::string action_type = base::ToLower(action->ActionType);
  const std::string target_kind = base::ToLower(job->TargetKind);
  // Either field is enough to choose the loop, and shell is tested first, so it wins if one field
  // says shell and the other webtask.
  if (action_type == "shell" || target_kind == "shell") {
    return executeShellJob(ctx, logger, *job, *action, runID, vars);
  }
  if (action_type == "webtask" || target_kind == "webtask") {
    return executeWebTaskJob(ctx, logger, *job, *action, runID, vars);
  }

  // The order matters: the loop runs the steps as listed, and their rows are numbered by position.
  auto steps = db::Q.ActionStep.Where(db::Q.ActionStep.ActionID.Eq(action->ID.value_or(job->ActionID)))
                   .Order(db::Q.ActionStep.StepOrder.Asc())
                   .Find();
  if (!steps) {
    logger.Error("load steps", {{"error", steps.error()}});
    return Failed("failed to load action steps", steps.error());
  }
  if (!job->ConnectionID) return Failed("missing connection id", base::Error("missing connection_id"));
  auto conn = db::Q.DbConnection.Where(db::Q.DbConnection.ID.Eq(*job->ConnectionID)).First();
  if (!conn) {
    logger.Error("load connection", {{"error", conn.error()}});
    return Failed("failed to load connection", conn.error());
  }

  const std::string driver = base::ToLower(conn->Driver);
  std::string dsn;
  if (conn->Dsn) {
    // An address that cannot be read must not become an empty one: clients
    // would connect to their defaults (or SQLite to a throw-away database).
    auto plain = secret::Decrypt(*conn->Dsn);
    if (!plain) {
      logger.Error("decrypt connection dsn", {{"error", plain.error()}});
      return Failed("failed to decrypt connection dsn", base::Wrap(plain.error(), "decrypt connection dsn"));
    }
    dsn = std::move(*plain);
  }

  std::unique_ptr<sqlrunner::SQLRunner> runner;
  // An id made only of spaces counts as none and selects the local runner.
  const std::string agent_id(base::TrimSpace(conn->AgentUUID.value_or("")));
  if (!agent_id.empty()) {
    runner = std::make_unique<sqlrunner::AgentRunner>(agent_id);
    logger.Info("using agent runner", {{"runner", "agent"}, {"agent_id", agent_id}});
  } else {
    runner = std::make_unique<sqlrunner::LocalRunner>();
    logger.Info("using local runner", {{"runner", "local"}});
  }

  // Done before the session opens, so the queued rows are there even when connecting fails.
  precreateStepRows(logger, runID, *steps, driver, vars);

  // Starts as success because the step loop writes it only for a failure that ends the run or a
  // cancel.
  RunOutcome outcome{"success", "completed", std::nullopt};
  auto session = runner->RunInSession(ctx, driver, dsn, [&](sqlrunner::SessionRunner& s) {
    return runSQLSteps(s, *steps, ctx, jobID, runID, driver, vars, outcome);
  });
  // A cancel inside the loop also makes the session fail, but has already set outcome.error; that
  // result is kept. Only a failure the loop did not record is turned into an outcome here.
  if (!session && !outcome.error) {
    // A session that did not open because the run was cancelled is a
    // cancelled run, not a failed one.
    if (ctx.Done()) {
      SetCanceled(outcome, ctx);
    } else {
      outcome = Failed(session.error().message(), session.error());
    }
  }

  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  logger.Info("job finished", {{"status", outcome.status}, {"duration_ms", elapsed.count()}});
  return outcome;
}

}  // namespace orvalis::execution
