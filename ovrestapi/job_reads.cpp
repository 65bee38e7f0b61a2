// The read side of the job resource: the job list, one job, the runs of one
// job, and the schedule, next-run and last-run values of a job.

#include <map>

#include "internal/base/time_text.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "ovrestapi/jobs_internal.h"
#include "restframe/restresponse/restresponse.h"

namespace orvalis::ovrestapi {

namespace {

using restresponse::Code;
using restresponse::RestErrorRespond;
using restresponse::RestSuccess;
using std::chrono::floor;
using std::chrono::minutes;

// The jobs columns but schedule_json, which is read as its text.
std::vector<db::Field> jobSelectList(const db::job& t) {
  return {t.ID,         t.Name,          t.Description,     t.Notes,         t.ConnectionID,
          t.ActionID,   t.TargetKind,    t.ShellConnectionID, t.WebtaskConnectionID, t.Enabled,
          t.AlertEmails, t.AlertPhones,  t.NotifyOnSuccess, t.NotifyOnError, t.NotifyIncludeOutput,
          t.CreatedAt,  t.UpdatedAt,     db::Field::Expr(t.ScheduleJSON.Sql() + " AS schedule_text")};
}

struct scheduleView {
  base::Json schedule;                        // null when absent or unparsable
  std::optional<scheduler::ZonedTime> next;  // in the zone of the schedule's instants
};

std::optional<scheduler::ZonedTime> nextAt(const std::string& text, base::Time reference, const jobsDeps& d) {
  auto next = scheduler::NextRunTime(text, scheduler::ZonedTime{reference, scheduler::Zone::Utc()}, d.schedule);
  if (!next || next->time == base::Time{}) return std::nullopt;
  return *next;
}

// The next run is the one the scheduler loop dispatches: it asks at the
// current minute in UTC, and after a run in the minute it would show, from
// the minute after that run.
scheduleView scheduleAndNextRun(const std::optional<std::string>& text, const std::optional<bool>& enabled,
                                const std::optional<base::Time>& lastRun, const jobsDeps& d) {
  scheduleView v{nullptr, std::nullopt};
  if (!text || text->empty()) return v;
  if (auto parsed = base::ParseJson(*text)) v.schedule = std::move(*parsed);
  if (enabled != true) return v;
  v.next = nextAt(*text, floor<minutes>(d.Now()), d);
  if (v.next && lastRun && floor<minutes>(v.next->time) == floor<minutes>(*lastRun)) {
    v.next = nextAt(*text, floor<minutes>(*lastRun) + minutes(1), d);
  }
  return v;
}

base::Json jobObject(const storedJob& job, const std::optional<base::Time>& lastRun, const jobsDeps& d) {
  const auto& j = job.row;
  scheduleView s = scheduleAndNextRun(job.schedule, j.Enabled, lastRun, d);
  return base::Json{
      {"id", j.ID.value_or(0)},
      {"name", j.Name},
      {"description", OptJson(j.Description)},
      {"notes", OptJson(j.Notes)},
      {"connectionId", OptJson(j.ConnectionID)},
      {"actionId", j.ActionID},
      {"targetKind", j.TargetKind},
      {"shellConnectionId", OptJson(j.ShellConnectionID)},
      {"webtaskConnectionId", OptJson(j.WebtaskConnectionID)},
      {"schedule", s.schedule},
      {"enabled", OptJson(j.Enabled)},
      {"nextRunAt", s.next ? base::Json(base::FormatRFC3339At(s.next->time, s.next->Offset())) : base::Json(nullptr)},
      {"lastRunAt", apiutil::TimeJson(lastRun)},
      {"createdAt", apiutil::TimeJson(j.CreatedAt)},
      {"updatedAt", apiutil::TimeJson(j.UpdatedAt)},
      {"alert_emails", OptJson(j.AlertEmails)},
      {"alert_phones", OptJson(j.AlertPhones)},
      {"notify_on_success", OptJson(j.NotifyOnSuccess)},
      {"notify_on_error", OptJson(j.NotifyOnError)},
      {"notify_include_output", OptJson(j.NotifyIncludeOutput)},
  };
}

// The id of every job's last run in the order of lastRunOrder, in one
// statement. The latest start of each job comes from one pass over the
// table (NOT INDEXED: walking idx_job_runs_job_time would look up every
// row for its started_at, about three times slower); the run with that
// start is then found through idx_job_runs_started_time (the unary + keeps
// the planner off the job's index, which it prefers on a store without
// statistics and which would visit every run of the job), and for a job
// whose runs never started, the one queued last through the job's index.
constexpr const char* kLastRunIDs = R"(
WITH "best" AS MATERIALIZED (
  SELECT "job_id", MAX("started_at") AS "started" FROM "job_runs" NOT INDEXED GROUP BY "job_id")
SELECT (SELECT "x"."id" FROM "job_runs" AS "x"
        WHERE "x"."started_at" = "best"."started" AND +"x"."job_id" = "best"."job_id"
        ORDER BY "x"."queued_at" DESC, "x"."finished_at" DESC LIMIT 1)
  FROM "best" WHERE "best"."started" IS NOT NULL
UNION ALL
SELECT (SELECT "x"."id" FROM "job_runs" AS "x"
        WHERE "x"."job_id" = "best"."job_id"
        ORDER BY "x"."queued_at" DESC, "x"."finished_at" DESC LIMIT 1)
  FROM "best" WHERE "best"."started" IS NULL)";

// The last-run time of every job that has runs.
std::map<std::int64_t, base::Time> lastRunsOfAllJobs(const db::Query& q) {
  const auto& r = q.JobRun;
  auto runs = r.Select({r.JobID, r.QueuedAt, r.StartedAt, r.FinishedAt})
                  .Where(db::Cond{r.ID.Sql() + " IN (" + kLastRunIDs + ")", {}})
                  .Find();
  if (!runs) return {};  // the list goes out without last-run times
  std::map<std::int64_t, base::Time> out;
  for (const auto& run : *runs) {
    if (auto t = lastRunTime(run); t && run.JobID) out.emplace(*run.JobID, *t);
  }
  return out;
}

std::optional<base::Time> lastRunForJob(const db::Query& q, std::int64_t jobID) {
  auto run = lastRunOrder(q.JobRun.Select({q.JobRun.QueuedAt, q.JobRun.StartedAt, q.JobRun.FinishedAt})
                              .Where(q.JobRun.JobID.Eq(jobID)),
                          q.JobRun)
                 .Take();
  if (!run) return std::nullopt;
  return lastRunTime(*run);
}

}  // namespace

base::Result<std::vector<storedJob>> readJobs(const db::Query& q, const db::jobDo& query) {
  std::vector<storedJob> out;
  auto scanned = query.Select(jobSelectList(q.Job)).ScanRows([&](const db::ResultRow& row) -> base::Status {
    storedJob job;
    if (auto s = row.Into(job.row); !s) return s;
    job.schedule = row.Get("schedule_text").AsText();
    out.push_back(std::move(job));
    return base::Ok();
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

base::Result<storedJob> readJob(const db::Query& q, std::int64_t id) {
  auto rows = readJobs(q, q.Job.Where(q.Job.ID.Eq(id)).Limit(1));
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(db::ErrRecordNotFound());
  return std::move(rows->front());
}

std::optional<base::Time> lastRunTime(const db::models::JobRun& run) {
  if (run.FinishedAt) return run.FinishedAt;
  if (run.StartedAt) return run.StartedAt;
  return run.QueuedAt;
}

db::jobRunDo lastRunOrder(const db::jobRunDo& query, const db::jobRun& t) {
  return query.Order(db::OrderBy{t.StartedAt.Sql() + " IS NULL"})
      .Order(t.StartedAt.Desc())
      .Order(t.QueuedAt.Desc())
      .Order(t.FinishedAt.Desc());
}

// The job by the path id, or an answer: "Job not found" for a missing row,
// "Failed to load job" for any other failure.
std::optional<storedJob> loadJobOrAnswer(router::RequestContext& c, const jobsDeps& d) {
  auto job = readJob(*d.q, apiutil::Atoi64(c.Param("id")));
  if (job) return std::move(*job);
  if (apiutil::IsNotFound(job.error())) {
    RestErrorRespond(c, Code::Internal, "Job not found");
  } else {
    RestErrorRespond(c, Code::Internal, "Failed to load job", job.error());
  }
  return std::nullopt;
}

void listJobs(router::RequestContext& c, const jobsDeps& d) {
  const db::Query& q = *d.q;
  auto jobs = readJobs(q, q.Job.Order(q.Job.CreatedAt.Desc()));
  if (!jobs) return RestErrorRespond(c, Code::Internal, "Failed to list jobs", jobs.error());
  std::map<std::int64_t, base::Time> lastRuns;
  if (!jobs->empty()) lastRuns = lastRunsOfAllJobs(q);
  base::Json list = base::Json::array();
  for (const auto& job : *jobs) {
    std::optional<base::Time> last;
    if (auto it = lastRuns.find(job.row.ID.value_or(0)); it != lastRuns.end()) last = it->second;
    list.push_back(jobObject(job, last, d));
  }
  RestSuccess(c, list);
}

void getJob(router::RequestContext& c, const jobsDeps& d) {
  const db::Query& q = *d.q;
  auto job = loadJobOrAnswer(c, d);
  if (!job) return;
  const std::int64_t id = *job->row.ID;
  base::Json variables = base::Json::array();
  if (auto rows = q.JobVariable.Where(q.JobVariable.JobID.Eq(id)).Order(q.JobVariable.Name.Asc()).Find()) {
    for (const auto& v : *rows) variables.push_back({{"name", v.Name}, {"value", OptJson(v.Value)}});
  }
  base::Json obj = jobObject(*job, lastRunForJob(q, id), d);
  obj["variables"] = std::move(variables);
  RestSuccess(c, obj);
}

void listJobRuns(router::RequestContext& c, const jobsDeps& d) {
  const db::Query& q = *d.q;
  auto job = loadJobOrAnswer(c, d);
  if (!job) return;
  std::int64_t limit = apiutil::Atoi64(c.request().Query("limit").value_or(""));
  if (limit < 1) limit = 20;
  if (limit > 200) limit = 200;
  std::int64_t offset = std::max<std::int64_t>(0, apiutil::Atoi64(c.request().Query("offset").value_or("")));

  const auto& r = q.JobRun;
  db::jobRunDo runs = r.Where(r.JobID.Eq(*job->row.ID));
  if (auto status = c.request().Query("status"); status && !status->empty()) runs = runs.Where(r.Status.Eq(*status));
  auto total = runs.Count();
  if (!total) return RestErrorRespond(c, Code::Internal, "Failed to count job runs", total.error());
  auto page = runs.Select({r.RunUID, r.Status, r.QueuedAt, r.StartedAt, r.FinishedAt, r.Message, r.TriggeredBy})
                  .Order(r.QueuedAt.Desc())
                  .Limit(limit)
                  .Offset(offset)
                  .Find();
  if (!page) return RestErrorRespond(c, Code::Internal, "Failed to list job runs", page.error());
  base::Json items = base::Json::array();
  for (const auto& run : *page) {
    items.push_back({{"runId", run.RunUID.value_or("")},
                     {"status", run.Status.value_or("")},
                     {"queuedAt", apiutil::TimeJson(run.QueuedAt)},
                     {"startedAt", apiutil::TimeJson(run.StartedAt)},
                     {"finishedAt", apiutil::TimeJson(run.FinishedAt)},
                     {"message", OptJson(run.Message)},
                     {"triggeredBy", OptJson(run.TriggeredBy)}});
  }
  RestSuccess(c, base::Json{{"items", std::move(items)}, {"total", *total}});
}

}  // namespace orvalis::ovrestapi
