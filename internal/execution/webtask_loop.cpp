#include <chrono>
#include <memory>
#include <set>

#include "internal/base/text.h"
#include "internal/db/gen.h"
#include "internal/execution/captures.h"
#include "internal/execution/executor.h"

#include "internal/execution/connection_secrets.h"
#include "internal/execution/web_request.h"
#include "internal/execution/expect_shell_web.h"
#include "internal/execution/templates.h"
#include "internal/progress/progress.h"
#include "internal/secret/secret.h"
#include "internal/webtaskrun/agent_runner.h"
#include "internal/webtaskrun/local_runner.h"
#include "internal/webtaskrun/request.h"

namespace orvalis::execution {

namespace {

using base::Json;
using db::models::WebtaskActionStep;
using db::models::WebtaskConnection;
using webtaskrun::Credentials;
using webtaskrun::WebTaskResult;

constexpr std::string_view kRedacted = "<redacted>";

RunOutcome Failed(std::string message, base::Error error) {
  return RunOutcome{"error", std::move(message), std::move(error)};
}


// What one run needs of its connection for every step.
struct WebTaskTarget {
  const WebtaskConnection& conn;
  std::optional<Credentials> credentials;
  std::string agent_id;  // trimmed; empty: send from this server
  // Shared by the steps' local runners so that steps to the same host reuse
  // their connections; it keeps no cookies or other state between requests.
  std::shared_ptr<webtaskrun::Client> client;
};

struct WebTaskExchange {
  base::Result<WebTaskResult> result;
  std::string credential_header;  // the header the authentication set, or empty
};

// Builds one step's request and sends it through a runner made for the step.
WebTaskExchange runWebTask(const base::Context& ctx, const WebTaskTarget& target, const WebtaskActionStep& step,
                           const Vars& vars, base::Duration timeout) {
  WebRequest req = BuildWebRequest(target.conn, target.credentials, step, vars);

  if (!target.agent_id.empty()) {
    // The agent runner bounds its wait for the reply itself.
    webtaskrun::AgentRunner runner(target.agent_id);
    auto result = runner.Execute(ctx, step.Method, req.url, req.headers, req.body, timeout);
    return {std::move(result), std::move(req.credential_header)};
  }
  webtaskrun::LocalRunner runner(target.client);
  auto result = runner.Execute(ctx, step.Method, req.url, req.headers, req.body, timeout, req.credential_header);
  return {std::move(result), std::move(req.credential_header)};
}

// A header map as a JSON object: name to text, or name to a list of texts.
Json toJSONMap(const webtaskrun::HeaderMap& headers) {
  Json obj = Json::object();
  for (const auto& [name, value] : headers) obj[name] = value;
  return obj;
}
Json toJSONMap(const webtaskrun::ResponseHeaderMap& headers) {
  Json obj = Json::object();
  for (const auto& [name, values] : headers) obj[name] = values;
  return obj;
}

Json redactedHeaders(const std::optional<webtaskrun::HeaderMap>& headers, const std::string& credential_header) {
  Json obj = toJSONMap(headers.value_or(webtaskrun::HeaderMap{}));
  if (!credential_header.empty() && obj.contains(credential_header)) obj[credential_header] = kRedacted;
  return obj;
}

db::models::JobRunWebtaskIo exchangeRow(std::int64_t step_id, const WebTaskResult& res,
                                        const std::string& credential_header) {
  db::models::JobRunWebtaskIo io;
  io.StepID = step_id;
  io.RequestURL = res.RequestURL;
  io.RequestMethod = res.RequestMethod;
  io.RequestHeaders = redactedHeaders(res.RequestHeaders, credential_header);
  io.RequestBody = res.RequestBody.value_or("");
  io.ResponseStatus = res.StatusCode;
  io.ResponseHeaders = toJSONMap(res.ResponseHeaders);
  io.ResponseBody = res.ResponseBody;
  io.LatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(res.Latency).count();
  return io;
}

std::optional<std::int64_t> runRowID(const std::string& runUID) {
  auto run = db::Q.JobRun.Where(db::Q.JobRun.RunUID.Eq(runUID)).First();
  if (!run || !run->ID) return std::nullopt;
  return *run->ID;
}

// Store writes here never stop the run: the step reports carry the same
// outcome to the recorder.
void precreateStepRows(const std::string& runUID, const std::vector<WebtaskActionStep>& steps) {
  auto run_id = runRowID(runUID);
  if (!run_id) return;
  auto existing = db::Q.JobRunStep.Where(db::Q.JobRunStep.RunID.Eq(*run_id)).Find();
  if (!existing) return;
  std::set<std::int64_t> orders;
  for (const auto& r : *existing) {
    if (r.StepOrder) orders.insert(*r.StepOrder);
  }
  // One statement for all rows: a commit per row would cost more than the
  // steps' own requests to a nearby peer.
  std::vector<db::models::JobRunStep> rows;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::int64_t order = static_cast<std::int64_t>(i) + 1;
    if (orders.contains(order)) continue;
    db::models::JobRunStep& row = rows.emplace_back();
    row.RunID = *run_id;
    row.StepOrder = order;
    row.StepName = steps[i].Name;
    row.Status = "queued";
    row.TimeoutSeconds = steps[i].TimeoutSeconds;
  }
  if (!rows.empty()) (void)db::Q.JobRunStep.Create(rows);
}

// What the loop itself records of a finished step: the exchange (when the
// request completed) and the step row's verdict columns.
struct StepRecord {
  std::string status{};
  std::optional<bool> expect_ok{};
  std::optional<std::string> expect_message{};
  const WebTaskResult* result = nullptr;
  std::string credential_header{};
};

void storeStep(const std::string& runUID, int index, const StepRecord& rec) {
  auto run_id = runRowID(runUID);
  if (!run_id) return;
  const auto& steps = db::Q.JobRunStep;
  auto row = steps.Where(steps.RunID.Eq(*run_id), steps.StepOrder.Eq(static_cast<std::int64_t>(index) + 1)).First();
  if (!row || !row->ID) return;
  std::vector<db::Assign> sets{steps.Status.Value(rec.status), steps.FinishedAt.Value(base::SystemClock().Now())};
  if (rec.expect_ok) sets.push_back(steps.ExpectOk.Value(*rec.expect_ok));
  if (rec.expect_message) sets.push_back(steps.ExpectMessage.Value(*rec.expect_message));
  std::optional<db::models::JobRunWebtaskIo> io;
  if (rec.result != nullptr) io = exchangeRow(*row->ID, *rec.result, rec.credential_header);
  // The exchange and the step's verdict go to the store's writer as one
  // transaction, without waiting for its commit: nothing here needs the
  // answer, and the writer keeps this thread's order, so the run's finish
  // (which waits) is stored after them. Each statement's own failure leaves
  // the other standing, as before.
  db::Q.PostTransactionHandle(
      [io = std::move(io), step_id = *row->ID, sets = std::move(sets)](const db::Handle& h) mutable -> base::Status {
        if (io) (void)db::jobRunWebtaskIoDo(h, "job_run_webtask_io").Create(*io);
        (void)db::jobRunStepDo(h, "job_run_steps").Where(db::Q.JobRunStep.ID.Eq(step_id)).UpdateSimple(std::move(sets));
        return base::Ok();
      },
      [](const base::Status&) {});
}

Json capturedJson(const Vars& captured) {
  Json obj = Json::object();
  for (const auto& [name, value] : captured) obj[name] = value.ToJson();
  return obj;
}

bool HasDocument(const std::optional<Json>& doc) { return doc && !doc->is_null(); }

// The verdict on a response that arrived: the expectation (its details go
// into `fields`), then the captures, which also follow a failed check.
StepRecord judgeResponse(const log::Logger& logger, const WebtaskActionStep& step, const WebTaskResult& res,
                         Vars& vars, Json& fields) {
  StepRecord rec{"success", true, "ok", &res};
  if (res.ResponseBodySize > static_cast<std::int64_t>(res.ResponseBody.size())) {
    logger.Warn("webtask response body truncated",
                {{"step", step.Name}, {"bytes", res.ResponseBodySize}, {"kept", res.ResponseBody.size()}});
  }
  const WebResponseView view{res.StatusCode, &res.ResponseHeaders, res.ResponseBody, res.Latency};
  if (HasDocument(step.Expectation)) {
    ExpectationOutcome verdict = evaluateWebTaskExpectation(*step.Expectation, view, &vars);
    rec.status = verdict.ok ? "success" : "error";
    rec.expect_ok = verdict.ok;
    rec.expect_message = std::move(verdict.message);
    for (const auto& [key, value] : verdict.meta) fields[key] = value.ToJson();
  }
  if (HasDocument(step.ResponseCapture)) {
    auto captured = captureWebTaskVariables(&*step.ResponseCapture, view);
    if (captured && !captured->empty()) {
      fields["captured_vars"] = capturedJson(*captured);
      fields["result_lines"] = Json::array({fields["captured_vars"]});
      for (auto& [name, value] : *captured) vars.insert_or_assign(name, std::move(value));
    }
  }
  return rec;
}

RunOutcome Canceled(const base::Context& ctx) {
  return RunOutcome{"canceled", "canceled", ctx.Err().value_or(base::Error(std::string(base::kContextCanceled)))};
}

RunOutcome runWebTaskJobSteps(const base::Context& ctx, const log::Logger& logger, const db::models::Job& job,
                              const db::models::Action& action, const std::string& runID, Vars& vars) {
  const std::int64_t jobID = job.ID.value_or(0);
  auto steps = db::Q.WebtaskActionStep.Where(db::Q.WebtaskActionStep.ActionID.Eq(action.ID.value_or(job.ActionID)))
                   .Order(db::Q.WebtaskActionStep.StepOrder.Asc())
                   .Find();
  if (!steps) {
    logger.Error("load webtask steps", {{"error", steps.error()}});
    return Failed("failed to load webtask action steps", steps.error());
  }
  if (steps->empty()) return RunOutcome{"success", "no steps", std::nullopt};
  if (!job.WebtaskConnectionID || *job.WebtaskConnectionID == 0) {
    return Failed("missing webtask connection id", base::Error("missing webtask_connection_id"));
  }
  auto conn = db::Q.WebtaskConnection.Where(db::Q.WebtaskConnection.ID.Eq(*job.WebtaskConnectionID)).First();
  if (!conn) {
    logger.Error("load webtask connection", {{"error", conn.error()}});
    return Failed("failed to load webtask connection", conn.error());
  }
  auto credentials = WebtaskCredentials(*conn);
  if (!credentials) {
    logger.Error("decrypt webtask connection", {{"error", credentials.error()}});
    return Failed("failed to decrypt webtask connection credentials", credentials.error());
  }
  WebTaskTarget target{*conn, std::move(*credentials), std::string(base::TrimSpace(conn->AgentUUID.value_or(""))),
                       nullptr};
  if (target.agent_id.empty()) target.client = std::make_shared<webtaskrun::Client>();

  precreateStepRows(runID, *steps);

  progress::Store& progress = progress::Default();
  for (std::size_t i = 0; i < steps->size(); ++i) {
    const WebtaskActionStep& step = (*steps)[i];
    const int index = static_cast<int>(i);
    if (ctx.Done()) {
      progress.OnStepFinished(jobID, runID, index, step.Name, "canceled", "canceled", std::nullopt);
      return Canceled(ctx);
    }
    progress.OnStepStarted(jobID, runID, index, step.Name);

    WebTaskExchange exchange = runWebTask(ctx, target, step, vars, StepTimeout(step.TimeoutSeconds));
    // A user's cancel is never a failure of the step, whatever the request
    // made of it.
    if (!exchange.result && ctx.Done()) {
      storeStep(runID, index, StepRecord{"canceled"});
      progress.OnStepFinished(jobID, runID, index, step.Name, "canceled", "canceled", std::nullopt);
      return Canceled(ctx);
    }

    Json fields = Json::object();
    StepRecord rec = exchange.result ? judgeResponse(logger, step, *exchange.result, vars, fields)
                                     : StepRecord{"error", false, exchange.result.error().message()};
    rec.credential_header = exchange.credential_header;

    storeStep(runID, index, rec);
    const std::string message = rec.expect_message.value_or("ok");
    progress.OnStepFinished(jobID, runID, index, step.Name, rec.status, message, fields);

    // A failed web-task step stays "error" also when its rule continues.
    if (rec.status == "error") {
      const std::string rule = step.OnFailure.value_or("");
      if (rule.empty() || rule == "exit") return RunOutcome{"error", message, std::nullopt};
    }
  }
  return RunOutcome{"success", "completed", std::nullopt};
}

}  // namespace

RunOutcome executeWebTaskJob(const base::Context& ctx, const log::Logger& logger, const db::models::Job& job,
                             const db::models::Action& action, const std::string& runID, Vars& vars) {
  RunOutcome outcome = runWebTaskJobSteps(ctx, logger, job, action, runID, vars);
  AwaitPostedWrites();
  return outcome;
}

}  // namespace orvalis::execution
