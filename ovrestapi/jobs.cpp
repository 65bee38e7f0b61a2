// The write side of the job resource and the two route tables.

#include <set>

#include "internal/base/text.h"
#include "internal/jobrun/jobrun.h"
#include "internal/log/log.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "ovrestapi/jobs_internal.h"
#include "restframe/restresponse/restresponse.h"
#include "restframe/router/bind.h"

namespace orvalis::ovrestapi {

namespace {

using restresponse::Code;
using restresponse::RestErrorRespond;
using restresponse::RestSuccess;

// A variable may come without a value. That absence is kept apart from an empty text up to the
// stored row.
struct jobVarPayload {
  std::string name;
  std::optional<std::string> value;
};

// The ids are plain integers where 0 stands for "not sent". The optional members keep "not sent"
// visible because the handlers treat it differently: a missing enabled means true on create and no
// change on update, while a missing description replaces the stored one on update.
struct jobPayload {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> notes;
  std::int64_t connection_id = 0;
  std::int64_t action_id = 0;
  // Used only to tell whether a schedule was sent. What gets checked and stored is schedule_text,
  // and after the second attempt in decodeJobPayload this member is just an empty object.
  std::optional<base::Json> schedule;
  std::string schedule_text;  // the member exactly as received, when present
  std::optional<bool> enabled;
  // No list and an empty list come to the same thing: variableRows returns no rows for either, so
  // an update with neither leaves the job without variables.
  std::optional<std::vector<jobVarPayload>> variables;
  std::string target_kind;
  std::int64_t shell_connection_id = 0;
  std::int64_t webtask_connection_id = 0;
  std::optional<std::string> alert_emails;
  std::optional<std::string> alert_phones;
  std::optional<bool> notify_on_success;
  std::optional<bool> notify_on_error;
  std::optional<bool> notify_include_output;
};

// Parses the body and binds its members by name. The JSON parser takes a request, so the text is
// wrapped in a temporary one; decodeJobPayload can therefore run the same binding on an edited
// copy of the body.
base::Result<jobPayload> bindJobPayload(std::string_view body) {
  router::Request r;
  r.body = std::string(body);
  auto obj = router::ParseJsonBody(r);
  if (!obj) return base::Fail(obj.error());
  jobPayload p;
  router::JsonBinder b(*obj);
  b.Field("name", p.name)
      .Field("description", p.description)
      .Field("notes", p.notes)
      .Field("connection_id", p.connection_id)
      .Field("action_id", p.action_id)
      .Object("schedule", p.schedule)
      .Field("enabled", p.enabled)
      .List("variables", p.variables,
            [](router::JsonBinder& e, jobVarPayload& v) { e.Field("name", v.name).Field("value", v.value); })
      .Field("target_kind", p.target_kind)
      .Field("shell_connection_id", p.shell_connection_id)
      .Field("webtask_connection_id", p.webtask_connection_id)
      .Field("alert_emails", p.alert_emails)
      .Field("alert_phones", p.alert_phones)
      .Field("notify_on_success", p.notify_on_success)
      .Field("notify_on_error", p.notify_on_error)
      .Field("notify_include_output", p.notify_include_output);
  // The chain runs to its end whatever it meets, so this one check covers all the fields,
  // including those inside the variables.
  if (!b.status()) return base::Fail(b.status().error());
  // Cut from the body rather than written out again from the parsed value, so numbers, spacing and
  // key order reach the scheduler and the store as they were sent.
  if (p.schedule) p.schedule_text = std::string(router::RawField(body, "schedule").value_or("{}"));
  return p;
}

// The body whatever its content type. The schedule is the schedule parser's
// to read: a number there that no double holds (1e400) must reach the
// schedule check, not fail the whole body.
base::Result<jobPayload> decodeJobPayload(const router::Request& request) {
  auto p = bindJobPayload(request.body);
  // Recognised by the wording of the parser's message. If that wording changes, the second attempt
  // below no longer happens and such a body is refused as invalid JSON.
  if (p || p.error().message().find("number overflow") == std::string::npos) return p;
  auto raw = router::RawField(request.body, "schedule");
  // Only an object may be swapped out. Putting {} in place of a string or a number would let a
  // schedule of the wrong type through.
  if (!raw || !raw->starts_with('{')) return p;
  // This subtraction is valid only because raw is a view into request.body itself, not into a
  // copy.
  std::size_t at = static_cast<std::size_t>(raw->data() - request.body.data());
  // In {"name":"a","schedule":{"x":1e400}} the raw schedule starts at offset 23 and is 11
  // characters long. They are replaced by {}, giving {"name":"a","schedule":{}}, which parses.
  std::string rest = request.body.substr(0, at) + "{}" + request.body.substr(at + raw->size());
  auto without = bindJobPayload(rest);
  // The body has a problem outside the schedule too, so the error of the first attempt is the one
  // returned.
  if (!without) return p;
  // Puts the real text back in place of the {} bound above; otherwise the schedule check would
  // pass an empty document and that would be stored.
  without->schedule_text = std::string(*raw);
  return without;
}

// The names must stay in step with the branches of applyTarget, where whatever is not shell or
// webtask is handled as database. Lookups are case-sensitive, so the handlers normalize the kind
// first.
const std::set<std::string, std::less<>> kTargetKinds = {"database", "shell", "webtask"};

// Lower-cased, then trimmed; empty stays empty.
std::string normalizeTargetKind(std::string_view kind) { return std::string(base::TrimSpace(base::ToLower(kind))); }

// The target kind's connection column set, the other two null. False (and
// an answer written) when the kind needs a connection id it did not get.
bool applyTarget(router::RequestContext& c, db::models::Job& job, const jobPayload& p, const std::string& kind) {
  job.TargetKind = kind;
  // All three are cleared before one is set, so a job that changes from shell to database does not
  // keep its old shell connection.
  job.ConnectionID.reset();
  job.ShellConnectionID.reset();
  job.WebtaskConnectionID.reset();
  if (kind == "shell") {
    if (p.shell_connection_id == 0) {
      RestErrorRespond(c, Code::BadRequest, "shell_connection_id is required for shell jobs");
      // The job is left half changed here. That does no harm because both callers return at once
      // without writing it.
      return false;
    }
    job.ShellConnectionID = p.shell_connection_id;
  } else if (kind == "webtask") {
    if (p.webtask_connection_id == 0) {
      RestErrorRespond(c, Code::BadRequest, "webtask_connection_id is required for webtask jobs");
      return false;
    }
    job.WebtaskConnectionID = p.webtask_connection_id;
  } else {
    // Reached only for database, since the callers have already checked the kind against
    // kTargetKinds.
    job.ConnectionID = p.connection_id;
  }
  return true;
}

// A schedule the scheduler could never run is refused. A document of
// neither kind runs on demand, and one that has ended is still a schedule.
std::optional<base::Error> scheduleProblem(const std::string& text, const jobsDeps& d) {
  // Rounded down to the minute, so a single run set for the current minute still counts: at
  // 12:30:15 the reference is 12:30:00.
  scheduler::ZonedTime ref{std::chrono::floor<std::chrono::minutes>(d.Now()), scheduler::Zone::Utc()};
  auto next = scheduler::NextRunTime(text, ref, d.schedule);
  // Three outcomes pass: a next run exists, the schedule has no run left, or it is of no known
  // kind. The last is recognised by its error text, which must match the scheduler's.
  if (next || scheduler::IsNoNextRun(next.error()) || next.error().Is("unknown schedule kind")) return std::nullopt;
  return next.error();
}

// True means the 400 has been written and the caller must return. A missing schedule is no problem
// here, so a handler that requires one has to check for it separately.
bool refuseBadSchedule(router::RequestContext& c, const jobPayload& p, const jobsDeps& d) {
  if (!p.schedule) return false;
  auto problem = scheduleProblem(p.schedule_text, d);
  if (!problem) return false;
  RestErrorRespond(c, Code::BadRequest, "invalid schedule", *problem);
  return true;
}

void slogWarn(std::string_view op, const base::Error& err) {
  log::Logger().With({{"component", "ovrestapi"}}).Warn("schedule processing", {{"op", std::string(op)}, {"error", err}});
}

// Leaves the connection columns to applyTarget and the schedule to the transaction in createJob;
// the result is not ready to insert until applyTarget has succeeded. Both timestamps take the one
// instant passed in, so a new job has equal created and updated times.
db::models::Job newJobModelFromPayload(const jobPayload& p, const std::string& kind, base::Time now) {
  db::models::Job job;
  job.Name = p.name;
  job.Description = p.description;
  job.Notes = p.notes;
  job.ActionID = p.action_id;
  job.TargetKind = kind;
  job.Enabled = p.enabled.value_or(true);
  job.AlertEmails = p.alert_emails;
  job.AlertPhones = p.alert_phones;
  job.NotifyOnSuccess = p.notify_on_success;
  job.NotifyOnError = p.notify_on_error;
  job.NotifyIncludeOutput = p.notify_include_output;
  job.CreatedAt = now;
  job.UpdatedAt = now;
  return job;
}

// The body's variables in body order: names trimmed, blank names dropped.
std::vector<db::models::JobVariable> variableRows(const jobPayload& p, std::int64_t jobID) {
  std::vector<db::models::JobVariable> rows;
  if (!p.variables) return rows;
  for (const auto& v : *p.variables) {
    // A view into the payload, copied into the row below. Repeated names, including those that
    // become equal by trimming, stay in the result; createJob filters them itself.
    std::string_view name = base::TrimSpace(v.name);
    if (name.empty()) continue;
    db::models::JobVariable row;
    row.JobID = jobID;
    row.Name = std::string(name);
    row.Value = v.value;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Every column of the job row but its key, created_at and schedule_json.
db::ColumnMap jobColumns(const db::models::Job& j) {
  // Empty optionals are bound as well, so an update writes all of these columns and not just the
  // ones the body named. A new column of the job must be added here or updateJob will silently not
  // save it.
  return {{"name", db::Bind(j.Name)},
          {"description", db::Bind(j.Description)},
          {"notes", db::Bind(j.Notes)},
          {"connection_id", db::Bind(j.ConnectionID)},
          {"action_id", db::Bind(j.ActionID)},
          {"target_kind", db::Bind(j.TargetKind)},
          {"shell_connection_id", db::Bind(j.ShellConnectionID)},
          {"webtask_connection_id", db::Bind(j.WebtaskConnectionID)},
          {"enabled", db::Bind(j.Enabled)},
          {"alert_emails", db::Bind(j.AlertEmails)},
          {"alert_phones", db::Bind(j.AlertPhones)},
          {"notify_on_success", db::Bind(j.NotifyOnSuccess)},
          {"notify_on_error", db::Bind(j.NotifyOnError)},
          {"notify_include_output", db::Bind(j.NotifyIncludeOutput)},
          {"updated_at", db::Bind(j.UpdatedAt)}};
}

// Shared by enableJob and disableJob. It does not look at the current state: enabling an enabled
// job writes again, moves updated_at and answers 204.
void setEnabled(router::RequestContext& c, const jobsDeps& d, bool enabled) {
  auto job = readJob(*d.q, apiutil::Atoi64(c.Param("id")));
  if (!job) return RestErrorRespond(c, Code::Internal, "Job not found");
  const db::Query& q = *d.q;
  // Writes just the two columns, so an edit of other columns made since the read above is not
  // overwritten.
  auto written = q.Job.Where(q.Job.ID.Eq(*job->row.ID))
                     .Updates(db::ColumnMap{{"enabled", db::Bind(enabled)}, {"updated_at", db::Bind(d.Now())}});
  if (!written) {
    return RestErrorRespond(c, Code::Internal, enabled ? "Failed to enable job" : "Failed to disable job",
                            written.error());
  }
  // Recorded after the write has succeeded, so a failed request leaves no activity entry.
  apiutil::RecordActivity(c, enabled ? "Enabled job" : "Disabled job", job->row.Name);
  c.response().status = 204;
}

}  // namespace

void createJob(router::RequestContext& c, const jobsDeps& d) {
  auto p = decodeJobPayload(c.request());
  if (!p) return RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
  std::string kind = normalizeTargetKind(p->target_kind);
  // Clients that send no target_kind get a database job, and so must send a connection_id.
  if (kind.empty()) kind = "database";
  if (!kTargetKinds.contains(kind)) return RestErrorRespond(c, Code::BadRequest, "invalid target_kind");
  if (p->name.empty() || p->action_id == 0) {
    return RestErrorRespond(c, Code::BadRequest, "name and action_id are required");
  }
  if (kind == "database" && p->connection_id == 0) {
    return RestErrorRespond(c, Code::BadRequest, "connection_id is required for database jobs");
  }
  db::models::Job job = newJobModelFromPayload(*p, kind, d.Now());
  // On failure applyTarget has already written the answer.
  if (!applyTarget(c, job, *p, kind)) return;

  const db::Query& q = *d.q;
  // A missing action, or one that cannot be read, is not checked.
  if (auto action = q.Action.Where(q.Action.ID.Eq(p->action_id)).First();
      action && base::ToLower(action->ActionType) != kind) {
    // Only the action's type is lower-cased for the comparison, as kind is already normalized: an
    // action of type "Shell" fits a job sent as " SHELL ".
    return RestErrorRespond(c, Code::BadRequest, "action type does not match target_kind");
  }
  // Has to be checked here, because refuseBadSchedule lets a missing schedule pass.
  if (!p->schedule) return RestErrorRespond(c, Code::BadRequest, "schedule is required");
  if (refuseBadSchedule(c, *p, d)) return;

  // Row, schedule and variables together: a job is never seen without the
  // schedule or the variables it was sent with.
  auto created = q.Transaction([&](db::Query& tx) -> base::Status {
    // The insert fills in job.ID, which the schedule update, the variables and the final answer
    // all use.
    if (auto inserted = tx.Job.Create(job); !inserted) return base::Fail(inserted.error());
    // Stored as the text that was received and checked, not through the job model, so it is not
    // parsed and written out anew.
    auto scheduled = tx.Job.Where(tx.Job.ID.Eq(*job.ID)).UpdateSimple({tx.Job.ScheduleJSON.Value(p->schedule_text)});
    if (!scheduled) {
      slogWarn("persist schedule_json", scheduled.error());
      return base::Fail(scheduled.error());
    }
    std::set<std::string> seen;
    for (auto& v : variableRows(*p, *job.ID)) {
      // Names arrive trimmed, so " a " followed by "a" counts as a repeat and the value of the
      // first is kept.
      if (!seen.insert(v.Name).second) continue;  // a repeated name keeps its first value
      if (auto inserted = tx.JobVariable.Create(v); !inserted) return base::Fail(inserted.error());
    }
    return base::Ok();
  });
  if (!created) return RestErrorRespond(c, Code::Internal, "Failed to create job", created.error());
  apiutil::RecordActivity(c, "Created job", p->name);
  RestSuccess(c, base::Json{{"id", *job.ID}});
}

void updateJob(router::RequestContext& c, const jobsDeps& d) {
  auto p = decodeJobPayload(c.request());
  if (!p) return RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
  // Comes after decoding, so a malformed body is answered with 400 whether or not the job exists.
  // When there is no job, the answer has been written by this call.
  auto stored = loadJobOrAnswer(c, d);
  if (!stored) return;
  // Starts from the stored row so that what the body leaves out and this handler does not replace,
  // such as enabled, keeps its value.
  db::models::Job job = stored->row;
  job.Name = p->name;
  job.Description = p->description;
  job.Notes = p->notes;
  job.ActionID = p->action_id;

  std::string kind = normalizeTargetKind(p->target_kind);
  // A body without a kind keeps the job's own. The database default is only for a stored row whose
  // kind is empty.
  if (kind.empty()) kind = job.TargetKind.empty() ? "database" : job.TargetKind;
  if (!kTargetKinds.contains(kind)) return RestErrorRespond(c, Code::BadRequest, "invalid target_kind");
  if (!applyTarget(c, job, *p, kind)) return;
  // Unlike the fields around it, this one is kept when missing, so an edit that does not mention
  // enabled cannot switch a disabled job on.
  if (p->enabled) job.Enabled = *p->enabled;
  job.AlertEmails = p->alert_emails;
  job.AlertPhones = p->alert_phones;
  job.NotifyOnSuccess = p->notify_on_success;
  job.NotifyOnError = p->notify_on_error;
  job.NotifyIncludeOutput = p->notify_include_output;
  job.UpdatedAt = d.Now();
  // Done before the transaction opens, so a refused schedule leaves the row and its variables
  // untouched.
  if (refuseBadSchedule(c, *p, d)) return;

  const std::int64_t id = *job.ID;
  auto updated = d.q->Transaction([&](db::Query& tx) -> base::Status {
    // The map leaves out schedule_json, which is added only when the body carries a schedule.
    db::ColumnMap columns = jobColumns(job);
    // Without a schedule in the body the stored text stays as it is.
    if (p->schedule) columns.emplace_back("schedule_json", db::SqlValue(p->schedule_text));
    auto written = tx.Job.Where(tx.Job.ID.Eq(id)).Updates(columns);
    if (!written) return base::Fail(written.error());
    if (*written == 0) return base::Fail(db::ErrRecordNotFound());  // deleted meanwhile: not created again
    // The variables are replaced as a whole: the old rows go first, then those of the body are
    // inserted. A failed insert returns an error from the transaction, so the old set is not lost.
    if (auto cleared = tx.JobVariable.Where(tx.JobVariable.JobID.Eq(id)).Delete(); !cleared) {
      return base::Fail(cleared.error());
    }
    for (auto& v : variableRows(*p, id)) {
      if (auto inserted = tx.JobVariable.Create(v); !inserted) return base::Fail(inserted.error());
    }
    return base::Ok();
  });
  if (!updated) return RestErrorRespond(c, Code::Internal, "Failed to update job", updated.error());
  apiutil::RecordActivity(c, "Updated job", p->name);
  c.response().status = 204;
}

void deleteJob(router::RequestContext& c, const jobsDeps& d) {
  auto stored = loadJobOrAnswer(c, d);
  if (!stored) return;
  const std::int64_t id = *stored->row.ID;
  // The job's runs stay: they are its history.
  auto deleted = d.q->Transaction([&](db::Query& tx) -> base::Status {
    // Variables and row go in one transaction, so a failure cannot leave a job stripped of its
    // variables.
    if (auto vars = tx.JobVariable.Where(tx.JobVariable.JobID.Eq(id)).Delete(); !vars) return base::Fail(vars.error());
    if (auto row = tx.Job.Where(tx.Job.ID.Eq(id)).Delete(); !row) return base::Fail(row.error());
    return base::Ok();
  });
  if (!deleted) return RestErrorRespond(c, Code::Internal, "Failed to delete job", deleted.error());
  // The name comes from the row read before the delete, as it can no longer be looked up.
  apiutil::RecordActivity(c, "Deleted job", stored->row.Name);
  c.response().status = 204;
}

void enableJob(router::RequestContext& c, const jobsDeps& d) { setEnabled(c, d, true); }
void disableJob(router::RequestContext& c, const jobsDeps& d) { setEnabled(c, d, false); }

// Does not look at whether the job is enabled, so a disabled job can still be started by hand.
void runNowJob(router::RequestContext& c, const jobsDeps& d) {
  auto stored = loadJobOrAnswer(c, d);
  if (!stored) return;
  // Only queues the run, under the id of the signed-in user. The answer carries the run id, with
  // which the caller can follow the run on the /runs routes.
  auto runID = d.enqueue(*stored->row.ID, apiutil::CurrentUserID(c));
  if (!runID) return RestErrorRespond(c, Code::Internal, "Failed to queue job run", runID.error());
  apiutil::RecordActivity(c, "Manual job run", stored->row.Name);
  RestSuccess(c, base::Json{{"runId", *runID}, {"status", "queued"}});
}

// Replaces each unset member of env by its process-wide default. The values are matched to the
// members of jobsDeps by position, so a member added or moved there must be moved here too.
jobsDeps resolveJobsEnv(const JobsEnv& env) {
  jobsDeps d{env.q != nullptr ? env.q : &db::Q,
             env.enqueue ? env.enqueue : jobrun::EnqueueJobRun,
             env.cancel ? env.cancel : jobrun::CancelRun,
             env.progress != nullptr ? env.progress : &progress::Default(),
             env.clock != nullptr ? env.clock : &base::SystemClock(),
             {}};
  // Set after the rest because it needs the clock chosen above. With one clock for both, the
  // schedule calculation and the handlers agree on the current time.
  d.schedule.clock = d.clock;
  d.schedule.local = env.local ? *env.local : scheduler::Zone::SystemLocal();
  return d;
}

namespace {

}  // namespace

void jobsRouter(router::Router& r, const JobsEnv& env) {
  // The routes share this one read-only copy, so env itself may be a temporary. The store,
  // progress store and clock it points to are not owned and must outlive the routes.
  auto d = std::make_shared<const jobsDeps>(resolveJobsEnv(env));
  r.GET("/jobs", apiutil::Bound<listJobs>(d));
  r.POST("/jobs", apiutil::Bound<createJob>(d));
  r.GET("/jobs/:id", apiutil::Bound<getJob>(d));
  r.PUT("/jobs/:id", apiutil::Bound<updateJob>(d));
  r.DELETE("/jobs/:id", apiutil::Bound<deleteJob>(d));
  r.POST("/jobs/:id/enable", apiutil::Bound<enableJob>(d));
  r.POST("/jobs/:id/disable", apiutil::Bound<disableJob>(d));
  r.POST("/jobs/:id/runNow", apiutil::Bound<runNowJob>(d));
  r.GET("/jobs/:id/runs", apiutil::Bound<listJobRuns>(d));
}

void runsRouter(router::Router& r, const JobsEnv& env) {
  // Resolved separately from jobsRouter. Both must be given the same env, or the /runs routes
  // would look in another store than the one runNow queues into.
  auto d = std::make_shared<const jobsDeps>(resolveJobsEnv(env));
  r.GET("/runs", apiutil::Bound<listRuns>(d));
  r.GET("/runs/:runId", apiutil::Bound<getRunDetail>(d));
  r.GET("/runs/:runId/progress", apiutil::Bound<getRunProgress>(d));
  r.POST("/runs/:runId/cancel", apiutil::Bound<cancelRun>(d));
  r.POST("/runs/:runId/rerun", apiutil::Bound<rerunRun>(d));
}

}  // namespace orvalis::ovrestapi
