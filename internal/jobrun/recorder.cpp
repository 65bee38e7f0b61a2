#include "internal/jobrun/recorder.h"

#include <fmt/core.h>

#include "internal/log/log.h"

namespace orvalis::jobrun {

namespace {

const log::Logger& Log() {
  static const log::Logger logger = log::Logger().With({{"component", "progress"}});
  return logger;
}

std::string StepKey(const std::string& runUID, int stepIndex) { return runUID + "|" + std::to_string(stepIndex); }

// Counts: whole numbers as they are, fractions cut toward zero, anything
// else 0.
std::int64_t CountValue(const base::Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
  return 0;
}

// The step columns a finished step's fields fill, in column order.
std::vector<db::Assign> StepFieldColumns(const db::jobRunStep& t, const std::string& status,
                                         const std::string& message, const std::optional<base::Json>& fields) {
  std::vector<db::Assign> sets;
  bool has_error_message = false;
  if (fields && fields->is_object()) {
    const base::Json& f = *fields;
    auto text = [&](const char* key, const db::Field& column, bool keep_empty) {
      auto it = f.find(key);
      if (it == f.end() || !it->is_string()) return;
      const auto& s = it->get_ref<const std::string&>();
      if (s.empty() && !keep_empty) return;
      sets.push_back(column.Value(s));
      if (&column == &t.ErrorMessage) has_error_message = true;
    };
    if (auto it = f.find("rows_count"); it != f.end()) sets.push_back(t.RowsCount.Value(CountValue(*it)));
    if (auto it = f.find("rows_affected"); it != f.end()) sets.push_back(t.RowsAffected.Value(CountValue(*it)));
    if (auto it = f.find("expectation"); it != f.end() && it->is_object()) {
      sets.push_back(t.Expectation.Value(db::Bind(*it)));
    }
    if (auto it = f.find("expect_ok"); it != f.end() && it->is_boolean()) {
      sets.push_back(t.ExpectOk.Value(it->get<bool>()));
    }
    text("expect_message", t.ExpectMessage, false);
    text("error_code", t.ErrorCode, false);
    text("error_message", t.ErrorMessage, false);
    text("executed_code", t.SqlText, true);
    text("command_text", t.CommandText, true);
    text("script_text", t.ScriptText, true);
    text("shell_path", t.ShellPath, true);
    text("working_dir", t.WorkingDir, true);
    sets.push_back(t.Details.Value(db::Bind(f)));
  }
  if (status == "error" && !has_error_message && !message.empty()) sets.push_back(t.ErrorMessage.Value(message));
  return sets;
}

}  // namespace

RunRecorder::RunRecorder(db::Query& q, base::Clock& clock) : q_(q), clock_(clock) {}

void RunRecorder::cacheRunID(const std::string& runUID, std::int64_t id) {
  std::lock_guard lock(runIdxMu);
  runUIDToID[runUID] = id;
}

std::optional<std::int64_t> RunRecorder::getCachedRunID(const std::string& runUID) const {
  std::lock_guard lock(runIdxMu);
  auto it = runUIDToID.find(runUID);
  if (it == runUIDToID.end()) return std::nullopt;
  return it->second;
}

void RunRecorder::cacheStepID(const std::string& runUID, int stepIndex, std::int64_t id) {
  std::lock_guard lock(runIdxMu);
  stepKeyToID[StepKey(runUID, stepIndex)] = id;
}

std::optional<std::int64_t> RunRecorder::getCachedStepID(const std::string& runUID, int stepIndex) const {
  std::lock_guard lock(runIdxMu);
  auto it = stepKeyToID.find(StepKey(runUID, stepIndex));
  if (it == stepKeyToID.end()) return std::nullopt;
  return it->second;
}

void RunRecorder::evictRun(const std::string& runUID) {
  std::lock_guard lock(runIdxMu);
  runUIDToID.erase(runUID);
  // Keys of one run sort together: "<uid>|" up to "<uid>}" ('}' follows '|').
  stepKeyToID.erase(stepKeyToID.lower_bound(runUID + "|"), stepKeyToID.lower_bound(runUID + "}"));
}

std::pair<std::size_t, std::size_t> RunRecorder::CacheSizes() const {
  std::lock_guard lock(runIdxMu);
  return {runUIDToID.size(), stepKeyToID.size()};
}

base::Result<std::int64_t> RunRecorder::lookupRunID(const std::string& runUID) const {
  auto row = q_.JobRun.Where(q_.JobRun.RunUID.Eq(runUID)).Select({q_.JobRun.ID}).First();
  if (!row) return base::Fail(row.error());
  if (!row->ID) return base::Fail("run row has no id");
  return *row->ID;
}

void RunRecorder::insertEvent(std::int64_t runID, std::optional<std::int64_t> stepID,
                              std::optional<std::string> message, base::Time now, const std::string& runUID) {
  db::models::JobRunEvent event;
  event.RunID = runID;
  event.StepID = stepID;
  event.CreatedAt = now;
  event.Kind = "info";
  event.Message = std::move(message);
  if (auto created = q_.JobRunEvent.Create(event); !created) {
    Log().Error("persist run event", {{"error", created.error()}, {"run_uid", runUID}});
  }
}

base::Status RunRecorder::PersistRunQueued(std::int64_t jobID, const std::string& runUID, std::int64_t triggeredBy,
                                           const std::string& triggerSource) {
  std::lock_guard write_lock(writeMu);
  base::Time now = clock_.Now();
  db::models::JobRun row;
  row.RunUID = runUID;
  row.JobID = jobID;
  if (auto job = q_.Job.Where(q_.Job.ID.Eq(jobID)).First()) {
    row.JobName = job->Name;
    row.ConnectionID = job->ConnectionID;
    row.ActionID = job->ActionID;
    row.ConnectionKind = job->TargetKind;
    row.ShellConnectionID = job->ShellConnectionID;
    row.WebtaskConnectionID = job->WebtaskConnectionID;
  }
  row.QueuedAt = now;
  row.Status = "queued";
  if (triggeredBy != 0) row.TriggeredBy = triggeredBy;
  if (!triggerSource.empty()) row.TriggerSource = triggerSource;
  auto created = q_.JobRun.Create(row);
  if (!created) {
    // The identifier belongs to another run's row: never write into it.
    if (lookupRunID(runUID)) return base::Fail(base::Error(std::string(kRunUIDTaken), created.error()));
    return base::Fail(created.error());
  }
  if (row.ID) cacheRunID(runUID, *row.ID);
  return base::Ok();
}

void RunRecorder::RLOnRunQueued(std::int64_t jobID, const std::string& runUID, std::int64_t triggeredBy,
                                const std::string& triggerSource) {
  std::lock_guard write_lock(writeMu);
  if (getCachedRunID(runUID)) return;
  if (auto s = PersistRunQueued(jobID, runUID, triggeredBy, triggerSource); !s) {
    Log().Error("persist run queued", {{"error", s.error()}, {"run_uid", runUID}, {"job_id", jobID}});
  }
}

void RunRecorder::RLOnRunStarted(std::int64_t jobID, const std::string& runUID) {
  std::lock_guard write_lock(writeMu);
  auto updated = q_.JobRun.Where(q_.JobRun.RunUID.Eq(runUID))
                     .UpdateSimple({q_.JobRun.Status.Value("running"), q_.JobRun.StartedAt.Value(clock_.Now())});
  if (!updated) {
    Log().Error("persist run started", {{"error", updated.error()}, {"run_uid", runUID}, {"job_id", jobID}});
    return;
  }
  if (getCachedRunID(runUID)) return;
  if (auto id = lookupRunID(runUID)) cacheRunID(runUID, *id);
}

void RunRecorder::RLOnStepStarted(std::int64_t, const std::string& runUID, int stepIndex,
                                  const std::string& stepName) {
  std::lock_guard write_lock(writeMu);
  auto runID = getCachedRunID(runUID);
  if (!runID) {
    auto found = lookupRunID(runUID);
    if (!found) {
      Log().Error("missing run id for step start", {{"run_uid", runUID}, {"error", found.error()}});
      return;
    }
    runID = *found;
    cacheRunID(runUID, *runID);
  }
  base::Time now = clock_.Now();
  const auto& t = q_.JobRunStep;
  auto existing = t.Where(t.RunID.Eq(*runID), t.StepOrder.Eq(stepIndex + 1)).Select({t.ID}).First();
  std::int64_t stepID = 0;
  if (existing && existing->ID) {
    stepID = *existing->ID;
    auto updated = t.Where(t.ID.Eq(stepID))
                       .UpdateSimple({t.StepName.Value(stepName), t.StartedAt.Value(now), t.Status.Value("running")});
    if (!updated) {
      Log().Error("persist step started", {{"error", updated.error()}, {"run_uid", runUID}, {"step", stepIndex}});
    }
  } else {
    if (!existing && !db::IsRecordNotFound(existing.error())) {
      Log().Error("find step row", {{"error", existing.error()}, {"run_uid", runUID}, {"step", stepIndex}});
    }
    db::models::JobRunStep row;
    row.RunID = *runID;
    row.StepOrder = stepIndex + 1;
    row.StepName = stepName;
    row.StartedAt = now;
    row.Status = "running";
    if (auto created = t.Create(row); !created || !row.ID) {
      Log().Error("persist step started",
                  {{"error", created ? base::Error("no id") : created.error()}, {"run_uid", runUID}, {"step", stepIndex}});
      return;
    }
    stepID = *row.ID;
  }
  cacheStepID(runUID, stepIndex, stepID);
  insertEvent(*runID, stepID, "step started", now, runUID);
}

void RunRecorder::RLOnStepFinished(std::int64_t, const std::string& runUID, int stepIndex, const std::string&,
                                   const std::string& status, const std::string& message,
                                   const std::optional<base::Json>& fields) {
  std::lock_guard write_lock(writeMu);
  auto runID = getCachedRunID(runUID);
  if (!runID) return;
  auto stepID = getCachedStepID(runUID, stepIndex);
  base::Time now = clock_.Now();
  const auto& t = q_.JobRunStep;
  std::vector<db::Assign> sets{t.Status.Value(status), t.FinishedAt.Value(now)};
  for (auto& a : StepFieldColumns(t, status, message, fields)) sets.push_back(std::move(a));
  auto updated = t.Where(t.RunID.Eq(*runID), t.StepOrder.Eq(stepIndex + 1)).UpdateSimple(std::move(sets));
  if (!updated) {
    Log().Error("persist step finished", {{"error", updated.error()}, {"run_uid", runUID}, {"step", stepIndex}});
  }
  insertEvent(*runID, stepID, message.empty() ? std::nullopt : std::optional<std::string>(message), now, runUID);
}

void RunRecorder::RLOnRunFinished(std::int64_t jobID, const std::string& runUID, const std::string& status,
                                  const std::string& message) {
  std::lock_guard write_lock(writeMu);
  base::Time now = clock_.Now();
  const auto& r = q_.JobRun;
  auto updated = r.Where(r.RunUID.Eq(runUID))
                     .UpdateSimple({r.Status.Value(status), r.FinishedAt.Value(now), r.Message.Value(message)});
  if (!updated) {
    Log().Error("persist run finished", {{"error", updated.error()}, {"run_uid", runUID}, {"job_id", jobID}});
  }
  auto runID = getCachedRunID(runUID);
  if (!runID) {
    auto found = lookupRunID(runUID);
    if (!found) {
      evictRun(runUID);
      return;
    }
    runID = *found;
  }
  std::optional<std::int64_t> total;
  const auto& t = q_.JobRunStep;
  auto summed = t.Where(t.RunID.Eq(*runID))
                    .Select({db::Field::Expr("COALESCE(SUM(\"job_run_steps\".\"rows_affected\"),0) AS total")})
                    .ScanRows([&](const db::ResultRow& row) -> base::Status {
                      if (auto v = row.Get("total").AsInt()) total = *v;
                      return base::Ok();
                    });
  if (summed && total) {
    if (auto set = r.Where(r.ID.Eq(*runID)).UpdateSimple({r.RowsAffected.Value(*total)}); !set) {
      Log().Error("persist run rows affected", {{"error", set.error()}, {"run_uid", runUID}});
    }
  } else if (!summed) {
    Log().Error("sum run rows affected", {{"error", summed.error()}, {"run_uid", runUID}});
  }
  insertEvent(*runID, std::nullopt, message, now, runUID);
  // No report follows a run's finish, so its ids are not needed any more.
  evictRun(runUID);
}

base::Result<std::int64_t> FinishOrphanedRuns(db::Query& q, base::Clock& clock) {
  base::Time now = clock.Now();
  std::int64_t closed = 0;
  auto done = q.Transaction([&](db::Query& tx) -> base::Status {
    const auto& t = tx.JobRunStep;
    const auto& r = tx.JobRun;
    // Statuses and table names are ours; nothing from outside goes into this text.
    db::Cond of_open_runs{
        "\"job_run_steps\".\"run_id\" IN (SELECT \"id\" FROM \"job_runs\" WHERE \"status\" IN ('queued','running'))",
        {}};
    auto steps = t.Where(std::move(of_open_runs), t.Status.In({"queued", "running"}))
                     .UpdateSimple({t.Status.Value("error"), t.FinishedAt.Value(now),
                                    t.ErrorMessage.Value("server restarted")});
    if (!steps) return base::Fail(steps.error());
    auto runs = r.Where(r.Status.In({"queued", "running"}))
                    .UpdateSimple({r.Status.Value("error"), r.FinishedAt.Value(now),
                                   r.Message.Value("server restarted")});
    if (!runs) return base::Fail(runs.error());
    closed = *runs;
    return base::Ok();
  });
  if (!done) return base::Fail(base::Wrap(done.error(), "finish runs left open"));
  return closed;
}

}  // namespace orvalis::jobrun
