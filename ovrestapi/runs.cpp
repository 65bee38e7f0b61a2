// The run list of all jobs and the detail of one run with its steps, their
// captured shell output and HTTP exchanges, and a page of its events.

#include <limits>
#include <map>
#include <vector>

#include "internal/base/text.h"
#include "internal/base/time_text.h"
#include "internal/db/read_snapshot.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "ovrestapi/jobs_internal.h"
#include "restframe/restresponse/restresponse.h"

namespace orvalis::ovrestapi {

namespace {

using restresponse::Code;
using restresponse::RestErrorRespond;
using restresponse::RestSuccess;
// Used as the upper limit for offsets, which leaves only their lower limit of 0 in effect.
constexpr std::int64_t kNoUpperBound = std::numeric_limits<std::int64_t>::max();

// A query parameter with surrounding white space removed; empty is absent.
std::optional<std::string> trimmedParam(const router::RequestContext& c, std::string_view name) {
  auto v = c.request().Query(name);
  if (!v) return std::nullopt;
  std::string t(base::TrimSpace(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

// A time that does not parse gives nullopt just like an absent one, so the callers simply drop
// that bound.
std::optional<base::Time> timeParam(const router::RequestContext& c, std::string_view name) {
  auto v = trimmedParam(c, name);
  return v ? base::ParseRFC3339(*v) : std::nullopt;
}

// The run list's filters; malformed values are ignored.
struct runFilters {
  // Combined with AND. Each condition carries its own bound arguments, so the two must stay
  // together when conditions are joined.
  std::vector<db::Cond> conds;
  // A job or a status is asked for: its index already yields queued_at order.
  bool ordered_by_index = false;
};

runFilters readRunFilters(const router::RequestContext& c, const db::jobRun& r) {
  runFilters f;
  if (auto v = trimmedParam(c, "job_id")) {
    // A job_id that is not a decimal adds no condition and must not set ordered_by_index either,
    // or listRuns would skip the per-status pick without an index to lean on.
    if (auto id = apiutil::ParseDecimal(*v)) {
      f.conds.push_back(r.JobID.Eq(*id));
      f.ordered_by_index = true;
    }
  }
  if (auto v = trimmedParam(c, "status")) {
    // Taken as given: a status no run has is not an error, it just matches nothing.
    f.conds.push_back(r.Status.Eq(*v));
    f.ordered_by_index = true;
  }
  // The bounds bind in the stored UTC form, so they compare instants.
  if (auto t = timeParam(c, "since")) f.conds.push_back(r.QueuedAt.Gte(*t));
  if (auto t = timeParam(c, "until")) f.conds.push_back(r.QueuedAt.Lte(*t));
  // A run that has not started has no started_at, and SQL comparisons with NULL are not true, so
  // either started bound leaves such runs out. The bounds include the given instant.
  if (auto t = timeParam(c, "started_from")) f.conds.push_back(r.StartedAt.Gte(*t));
  if (auto t = timeParam(c, "started_to")) f.conds.push_back(r.StartedAt.Lte(*t));
  if (auto text = trimmedParam(c, "q")) {
    // `%` and `_` in the text keep their pattern meaning; the text is bound.
    std::string pattern = "%" + *text + "%";
    // One condition for all four columns, so it is joined to the other filters as a group: q=back
    // finds %back% in any one of them.
    f.conds.push_back(db::Or({r.RunUID.Like(pattern), r.JobName.Like(pattern), r.Status.Like(pattern),
                              r.Message.Like(pattern)}));
  }
  return f;
}

// Turns a = ? and b = ? into "(a = ?) AND (b = ?)" with the arguments in the same order. The
// parentheses keep an OR inside one condition from mixing with the ANDs around it. An empty list
// gives an empty text, so callers pass at least one condition.
db::Cond allOf(const std::vector<db::Cond>& conds) {
  db::Cond out;
  for (const auto& c : conds) {
    out.sql += (out.sql.empty() ? "(" : " AND (") + c.sql + ")";
    out.args.insert(out.args.end(), c.args.begin(), c.args.end());
  }
  return out;
}

// The statuses the store admits, in text order.
const std::vector<std::string> kRunStatuses = {"canceled", "cancelled", "error", "queued", "running", "success"};

// The ids of the newest `depth` runs of each status that pass the filters.
// There is no index on queued_at alone, so ordering every run by it sorts
// the whole table; idx_job_runs_status_time yields each status in queued_at
// order and stops after `depth` rows. A last branch takes any status outside
// the known ones (through index ranges that are normally empty), so no run
// is left out.
db::Cond newestOfEachStatus(const db::jobRun& r, const std::vector<db::Cond>& filters, std::int64_t depth) {
  std::vector<db::Cond> statuses;
  for (const auto& s : kRunStatuses) statuses.push_back(r.Status.Eq(s));
  // The ranges below the first, above the last and between neighbours cover every other text only
  // while kRunStatuses stays sorted. "aborted" falls below "canceled", "paused" between "error"
  // and "queued". A status added out of order would break the ranges.
  std::vector<db::Cond> gaps = {r.Status.Lt(kRunStatuses.front()), r.Status.Gt(kRunStatuses.back())};
  for (std::size_t i = 0; i + 1 < kRunStatuses.size(); ++i) {
    gaps.push_back(allOf({r.Status.Gt(kRunStatuses[i]), r.Status.Lt(kRunStatuses[i + 1])}));
  }
  statuses.push_back(db::Or(std::move(gaps)));

  db::Cond out{r.ID.Sql() + " IN (", {}};
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // Each branch needs its own copy of the filters, because its arguments are bound again for
    // every SELECT.
    std::vector<db::Cond> branch = filters;
    branch.push_back(std::move(statuses[i]));
    db::Cond where = allOf(branch);
    // The inner SELECT ties ORDER BY and LIMIT to one branch; written directly into the UNION they
    // would apply to the whole of it. UNION ALL is enough since a run has one status and so
    // appears in one branch only.
    out.sql += (i == 0 ? "" : " UNION ALL ") + std::string("SELECT \"id\" FROM (SELECT ") + r.ID.Sql() +
               " FROM " + r.from() + " WHERE " + where.sql + " ORDER BY " + r.QueuedAt.Desc().sql + " LIMIT ?)";
    // Arguments must follow the placeholders in the text: filters, then status, then the depth for
    // LIMIT.
    out.args.insert(out.args.end(), where.args.begin(), where.args.end());
    out.args.push_back(db::SqlValue(depth));
  }
  out.sql += ")";
  return out;
}

// The keys a list entry and a run object share.
base::Json runKeys(const db::models::JobRun& run) {
  // An absent run id or status becomes empty text and an absent job id becomes 0, so clients find
  // these keys with a value of the usual type.
  return base::Json{{"runId", run.RunUID.value_or("")},
                    {"jobId", run.JobID.value_or(0)},
                    {"jobName", OptJson(run.JobName)},
                    {"status", run.Status.value_or("")},
                    {"queuedAt", apiutil::TimeJson(run.QueuedAt)},
                    {"startedAt", apiutil::TimeJson(run.StartedAt)},
                    {"finishedAt", apiutil::TimeJson(run.FinishedAt)},
                    {"triggeredBy", OptJson(run.TriggeredBy)},
                    {"triggerSource", OptJson(run.TriggerSource)},
                    {"message", OptJson(run.Message)},
                    {"rowsAffected", OptJson(run.RowsAffected)}};
}

base::Json listEntry(const db::models::JobRun& run) {
  base::Json entry = runKeys(run);
  // Set first so the key is there for queued and running runs too. A run from 12:00:00 to
  // 12:00:01.9996 gives 1999.
  entry["durationMs"] = nullptr;
  if (run.StartedAt && run.FinishedAt) {
    // duration_cast truncates toward zero; a finish before the start is negative.
    entry["durationMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(*run.FinishedAt - *run.StartedAt).count();
  }
  return entry;
}

base::Json stepObject(const db::models::JobRunStep& s) {
  return base::Json{{"id", s.ID.value_or(0)},
                    {"stepOrder", s.StepOrder.value_or(0)},
                    {"stepName", s.StepName.value_or("")},
                    {"status", s.Status},
                    {"startedAt", apiutil::TimeJson(s.StartedAt)},
                    {"finishedAt", apiutil::TimeJson(s.FinishedAt)},
                    {"sqlText", OptJson(s.SqlText)},
                    {"timeoutSeconds", OptJson(s.TimeoutSeconds)},
                    {"rowsCount", OptJson(s.RowsCount)},
                    {"rowsAffected", OptJson(s.RowsAffected)},
                    {"expectation", OptJson(s.Expectation)},
                    {"expectOk", OptJson(s.ExpectOk)},
                    {"expectMessage", OptJson(s.ExpectMessage)},
                    {"errorCode", OptJson(s.ErrorCode)},
                    {"errorMessage", OptJson(s.ErrorMessage)},
                    {"details", OptJson(s.Details)},
                    {"commandText", OptJson(s.CommandText)},
                    {"scriptText", OptJson(s.ScriptText)},
                    {"shellPath", OptJson(s.ShellPath)},
                    {"workingDir", OptJson(s.WorkingDir)},
                    {"exitCode", OptJson(s.ExitCode)}};
}

// The rows read before their objects are built.
using shellIORow = db::models::JobRunShellIo;
using webtaskIORow = db::models::JobRunWebtaskIo;

base::Result<std::map<std::int64_t, base::Json>> loadShellIO(const db::Query& q, const std::vector<std::int64_t>& ids) {
  std::map<std::int64_t, base::Json> out;
  // Spares the query for a run without steps and keeps an empty list out of IN.
  if (ids.empty()) return out;
  auto rows = q.JobRunShellIo.Where(q.JobRunShellIo.StepID.In(ids)).Find();
  if (!rows) return base::Fail(rows.error());
  // Not const, so the captured texts, which can be long, may be moved out of the rows. Should two
  // rows name the same step, the later one replaces the earlier.
  for (shellIORow& r : *rows) {
    out[r.StepID] = base::Json{{"stdoutText", OptJson(std::move(r.StdoutText))},
                               {"stderrText", OptJson(std::move(r.StderrText))},
                               {"stdoutTruncated", r.StdoutTruncated},
                               {"stderrTruncated", r.StderrTruncated},
                               {"stdoutBytes", OptJson(r.StdoutBytes)},
                               {"stderrBytes", OptJson(r.StderrBytes)},
                               {"stdoutTotalBytes", OptJson(r.StdoutTotalBytes)},
                               {"stderrTotalBytes", OptJson(r.StderrTotalBytes)}};
  }
  return out;
}

// Works like loadShellIO and is keyed the same way, by step id, so loadRunSteps can merge both
// maps in one loop.
base::Result<std::map<std::int64_t, base::Json>> loadWebtaskIO(const db::Query& q,
                                                               const std::vector<std::int64_t>& ids) {
  std::map<std::int64_t, base::Json> out;
  if (ids.empty()) return out;
  auto rows = q.JobRunWebtaskIo.Where(q.JobRunWebtaskIo.StepID.In(ids)).Find();
  if (!rows) return base::Fail(rows.error());
  for (webtaskIORow& r : *rows) {
    out[r.StepID] = base::Json{{"requestUrl", OptJson(std::move(r.RequestURL))},
                               {"requestMethod", OptJson(r.RequestMethod)},
                               {"requestHeaders", OptJson(std::move(r.RequestHeaders))},
                               {"requestBody", OptJson(std::move(r.RequestBody))},
                               {"responseStatus", OptJson(r.ResponseStatus)},
                               {"responseHeaders", OptJson(std::move(r.ResponseHeaders))},
                               {"responseBody", OptJson(std::move(r.ResponseBody))},
                               {"latencyMs", OptJson(r.LatencyMs)}};
  }
  return out;
}

// Reads all steps, then each kind of captured output for all of them at once, so a run costs three
// queries however many steps it has. Only a failure of the first query fails the call.
base::Result<base::Json> loadRunSteps(const db::Query& q, std::int64_t runID) {
  const auto& t = q.JobRunStep;
  auto steps = t.Where(t.RunID.Eq(runID)).Order(t.StepOrder.Asc()).Order(t.ID.Asc()).Find();
  if (!steps) return base::Fail(steps.error());
  std::vector<std::int64_t> ids;
  for (const auto& s : *steps) ids.push_back(s.ID.value_or(0));
  // A failed read of either kind only leaves that kind's keys out.
  auto shell = loadShellIO(q, ids).value_or(std::map<std::int64_t, base::Json>{});
  auto webtask = loadWebtaskIO(q, ids).value_or(std::map<std::int64_t, base::Json>{});
  base::Json out = base::Json::array();
  for (const auto& s : *steps) {
    base::Json obj = stepObject(s);
    // The maps are taken through non-const pointers because their values are moved out; each step
    // id is looked up once, so no emptied entry is read again.
    for (auto* extra : {&shell, &webtask}) {
      if (auto it = extra->find(s.ID.value_or(0)); it != extra->end()) {
        // The captured keys land in the step object itself, not in a nested one, and would
        // overwrite a step key of the same name. get_ref gives access to the stored object, which
        // lets the values be moved.
        for (auto& [key, value] : it->second.get_ref<base::Json::object_t&>()) obj[key] = std::move(value);
      }
    }
    out.push_back(std::move(obj));
  }
  return out;
}

// Works for any table with ID and Name columns. A missing id, a missing row and a failed read all
// give nullopt, so a lookup that fails costs the answer only a name.
template <typename Table>
std::optional<std::string> nameOf(const Table& t, const std::optional<std::int64_t>& id) {
  if (!id) return std::nullopt;
  auto row = t.Select({t.Name}).Where(t.ID.Eq(*id)).First();
  if (!row) return std::nullopt;
  return row->Name;
}

void enrichRunObject(base::Json& obj, const db::models::JobRun& run, const db::Query& q) {
  if (auto name = nameOf(q.Action, run.ActionID)) obj["actionName"] = *name;
  // Lowered so that "Shell" and "shell" pick the same table.
  std::string kind = base::ToLower(run.ConnectionKind.value_or(""));
  std::optional<std::string> name;
  if (kind == "shell") {
    name = nameOf(q.ShellConnection, run.ShellConnectionID);
  } else if (kind == "webtask") {
    name = nameOf(q.WebtaskConnection, run.WebtaskConnectionID);
  } else if (kind == "database") {
    name = nameOf(q.DbConnection, run.ConnectionID);
  } else {
    // With no kind or an unknown one, the three references are tried in turn and the first that
    // leads to a name wins.
    name = nameOf(q.DbConnection, run.ConnectionID);
    if (!name) name = nameOf(q.ShellConnection, run.ShellConnectionID);
    if (!name) name = nameOf(q.WebtaskConnection, run.WebtaskConnectionID);
  }
  // Without a name the key is left out, not set to null; actionName above does the same.
  if (name) obj["connectionName"] = *name;
}

}  // namespace

void listRuns(router::RequestContext& c, const jobsDeps& d) {
  const db::Query& q = *d.q;
  const auto& r = q.JobRun;
  runFilters filters = readRunFilters(c, r);
  db::jobRunDo runs = r;
  for (const auto& cond : filters.conds) runs = runs.Where(cond);
  // Counted with the plain filters before runs may be replaced below, so the total does not depend
  // on the page asked for.
  auto total = runs.Count();
  if (!total) return RestErrorRespond(c, Code::Internal, "count runs failed", total.error());
  std::int64_t limit = apiutil::DecimalInRange(c.request().Query("limit"), 1, 200, 50);
  std::int64_t offset = apiutil::DecimalInRange(c.request().Query("offset"), 0, kNoUpperBound, 0);
  base::Json items = base::Json::array();
  // Besides sparing a query, this keeps offset + limit from overflowing: past this point offset is
  // below the total, even if the request named the int64 maximum.
  if (offset >= *total) return RestSuccess(c, base::Json{{"items", std::move(items)}, {"total", *total}});

  // Picking per status pays while the page lies well inside the matching
  // runs; for deep pages or few matches one sorted pass is cheaper.
  if (!filters.ordered_by_index && offset + limit <= *total / 4) {
    // The depth must be offset + limit for each status, not just limit, because all runs up to the
    // end of the page may share one status. The filters are already inside every branch, so this
    // starts again from r.
    runs = r.Where(newestOfEachStatus(r, filters.conds, offset + limit));
  }
  // The order has to be given again, as the IN list only selects rows. Only the columns listEntry
  // uses are read.
  auto page = runs.Select({r.RunUID, r.JobID, r.JobName, r.Status, r.QueuedAt, r.StartedAt, r.FinishedAt,
                           r.TriggeredBy, r.TriggerSource, r.Message, r.RowsAffected})
                  .Order(r.QueuedAt.Desc())
                  .Limit(limit)
                  .Offset(offset)
                  .Find();
  if (!page) return RestErrorRespond(c, Code::Internal, "list runs failed", page.error());
  for (const auto& run : *page) items.push_back(listEntry(run));
  RestSuccess(c, base::Json{{"items", std::move(items)}, {"total", *total}});
}

void getRunDetail(router::RequestContext& c, const jobsDeps& d) {
  std::string runID(base::TrimSpace(c.Param("runId")));
  if (runID.empty()) return RestErrorRespond(c, Code::BadRequest, "invalid runId");
  // The run, its steps and its events from one state of the store: read
  // apart, a run finishing in between showed its finish event beside the
  // run still "running".
  auto snapshot = db::ReadSnapshot::Begin(*d.q);
  if (!snapshot) return RestErrorRespond(c, Code::NotFound, "run not found");
  // All reads below must go through this q; one through d.q would fall outside the snapshot and
  // could see a later state.
  const db::Query q = snapshot->Reads(*d.q);
  auto run = q.JobRun.Where(q.JobRun.RunUID.Eq(runID)).First();
  if (!run) return RestErrorRespond(c, Code::NotFound, "run not found");
  auto steps = loadRunSteps(q, run->ID.value_or(0));
  if (!steps) return RestErrorRespond(c, Code::Internal, "load steps failed", steps.error());

  std::int64_t limit = apiutil::DecimalInRange(c.request().Query("events_limit"), 1, 2000, 500);
  std::int64_t offset = apiutil::DecimalInRange(c.request().Query("events_offset"), 0, kNoUpperBound, 0);
  const auto& e = q.JobRunEvent;
  db::jobRunEventDo events = e.Where(e.RunID.Eq(run->ID.value_or(0)));
  // Applied before limit and offset, so events_offset counts from the first event at or after
  // events_since.
  if (auto since = timeParam(c, "events_since")) events = events.Where(e.CreatedAt.Gte(*since));
  // Events can share a timestamp; without id as second key, neighbouring pages could repeat or
  // skip some of them.
  auto page = events.Order(e.CreatedAt.Asc()).Order(e.ID.Asc()).Limit(limit).Offset(offset).Find();
  if (!page) return RestErrorRespond(c, Code::Internal, "load events failed", page.error());

  base::Json runObj = runKeys(*run);
  // Only the detail carries the summary, which is why it is not among runKeys.
  runObj["summary"] = OptJson(run->Summary);
  enrichRunObject(runObj, *run, q);
  base::Json eventList = nullptr;  // null, not [], for an empty page
  // The first push_back turns the null into an array. ev is not const so that message and data can
  // be moved.
  for (auto& ev : *page) {
    eventList.push_back({{"createdAt", apiutil::TimeJson(ev.CreatedAt)},
                         {"kind", ev.Kind.value_or("")},
                         {"message", OptJson(std::move(ev.Message))},
                         {"stepId", OptJson(ev.StepID)},
                         {"data", OptJson(std::move(ev.Data))}});
  }
  RestSuccess(c, base::Json{{"run", std::move(runObj)}, {"steps", std::move(*steps)}, {"events", std::move(eventList)}});
}

}  // namespace orvalis::ovrestapi
