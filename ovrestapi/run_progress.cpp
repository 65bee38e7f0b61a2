// The progress view of one run (live, or rebuilt from the store once the
// live progress is gone), cancel and rerun.

#include <map>

#include "internal/base/text.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "ovrestapi/jobs_internal.h"
#include "restframe/restresponse/restresponse.h"

namespace orvalis::ovrestapi {

namespace {

using restresponse::Code;
using restresponse::RestErrorRespond;
using restresponse::RestSuccess;

// The trimmed path identifier, or an answer and nullopt.
std::optional<std::string> runIDOrAnswer(router::RequestContext& c) {
  // A segment of nothing but white space counts as missing. On nullopt the 400 is already written,
  // so callers must return without answering again.
  std::string id(base::TrimSpace(c.Param("runId")));
  if (id.empty()) {
    RestErrorRespond(c, Code::BadRequest, "invalid runId");
    return std::nullopt;
  }
  return id;
}

// Anything that keeps First from returning a row ends in the same 404. As with runIDOrAnswer,
// nullopt means the answer has been written.
std::optional<db::models::JobRun> runOrAnswer(router::RequestContext& c, const db::Query& q, const std::string& id) {
  auto run = q.JobRun.Where(q.JobRun.RunUID.Eq(id)).First();
  if (!run) {
    RestErrorRespond(c, Code::NotFound, "run not found");
    return std::nullopt;
  }
  return std::move(*run);
}

// The view the live progress would give, from the stored run: steps carry
// their stored step_order (from 1) and events their stored kind.
void rebuiltProgress(router::RequestContext& c, const jobsDeps& d, const std::string& id) {
  const db::Query& q = *d.q;
  auto run = runOrAnswer(c, q, id);
  if (!run) return;
  const auto& s = q.JobRunStep;
  // The second sort key settles the order of steps that share a step_order, so the choice of the
  // current step below is repeatable.
  auto steps = s.Select({s.ID, s.StepOrder, s.StepName, s.Status, s.StartedAt, s.FinishedAt})
                   .Where(s.RunID.Eq(run->ID.value_or(0)))
                   .Order(s.StepOrder.Asc())
                   .Order(s.ID.Asc())
                   .Find();
  if (!steps) return RestErrorRespond(c, Code::Internal, "load steps failed", steps.error());
  // Points into *steps, as the values of byID do, so the vector must not be changed until the
  // answer is built.
  const db::models::JobRunStep* current = nullptr;
  for (const auto& step : *steps) {
    // The first running step in order wins. With steps success, running, queued it is the second;
    // if none is running, the last step stands in, e.g. the third of three finished ones.
    if (step.Status == "running") {
      current = &step;
      break;
    }
  }
  if (current == nullptr && !steps->empty()) current = &steps->back();

  std::int64_t limit = apiutil::DecimalInRange(c.request().Query("events_limit"), 1, 1000, 200);
  const auto& e = q.JobRunEvent;
  // Oldest first, so the limit keeps the earliest events; id orders those with the same timestamp.
  auto events = e.Select({e.CreatedAt, e.Kind, e.Message, e.StepID})
                    .Where(e.RunID.Eq(run->ID.value_or(0)))
                    .Order(e.CreatedAt.Asc())
                    .Order(e.ID.Asc())
                    .Limit(limit)
                    .Find();
  if (!events) return RestErrorRespond(c, Code::Internal, "load events failed", events.error());

  std::map<std::int64_t, const db::models::JobRunStep*> byID;
  for (const auto& step : *steps) byID[step.ID.value_or(0)] = &step;
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& ev : *events) {
    base::OrderedJson liteEvent;
    liteEvent["ts"] = apiutil::TimeJson(ev.CreatedAt);
    liteEvent["type"] = ev.Kind.value_or("");
    // An event without a step id, or with one not among the loaded steps, gets neither stepIndex
    // nor stepName.
    if (auto it = ev.StepID ? byID.find(*ev.StepID) : byID.end(); it != byID.end()) {
      liteEvent["stepIndex"] = it->second->StepOrder.value_or(0);
      liteEvent["stepName"] = it->second->StepName.value_or("");
    }
    // Absent values leave their key out here instead of writing null; startedAt and the run's
    // message below follow the same rule.
    if (ev.Message) liteEvent["message"] = *ev.Message;
    list.push_back(std::move(liteEvent));
  }

  std::optional<base::Time> updated;
  // Falls back from the last listed event to the queue time and then to the clock, so updated is
  // set by the time it is dereferenced.
  if (!events->empty()) updated = events->back().CreatedAt;
  if (!updated) updated = run->QueuedAt;
  if (!updated) updated = d.Now();

  base::OrderedJson snapshot;
  snapshot["runId"] = id;
  snapshot["jobId"] = run->JobID.value_or(0);
  snapshot["status"] = run->Status.value_or("");
  // Null only for a run without steps; both keys are then left out.
  if (current != nullptr) {
    snapshot["currentStep"] = current->StepOrder.value_or(0);
    snapshot["currentStepName"] = current->StepName.value_or("");
  }
  if (run->StartedAt) snapshot["startedAt"] = apiutil::TimeJson(*run->StartedAt);
  snapshot["updatedAt"] = apiutil::TimeJson(*updated);
  if (run->Message) snapshot["message"] = *run->Message;

  base::OrderedJson answer;
  answer["events"] = std::move(list);
  answer["snapshot"] = std::move(snapshot);
  RestSuccess(c, answer);
}

}  // namespace

void getRunProgress(router::RequestContext& c, const jobsDeps& d) {
  auto id = runIDOrAnswer(c);
  if (!id) return;
  progress::RunProgress live = d.progress->GetRunProgress(*id);
  // Not found here does not yet mean an unknown run; rebuiltProgress looks in the store and
  // answers 404 if it is not there either.
  if (!live.found) return rebuiltProgress(c, d, *id);
  base::OrderedJson events = base::OrderedJson::array();
  for (const auto& e : live.events) events.push_back(progress::ToJson(e));
  base::OrderedJson answer;
  answer["events"] = std::move(events);
  answer["snapshot"] = progress::ToJson(live.snapshot);
  RestSuccess(c, answer);
}

void cancelRun(router::RequestContext& c, const jobsDeps& d) {
  auto id = runIDOrAnswer(c);
  // The order matters: *id is read only after the id is known to exist. Either helper has already
  // answered when it yields nothing, so returning is enough.
  if (!id || !runOrAnswer(c, *d.q, *id)) return;
  // Only a run a worker is executing can be stopped; a queued one cannot.
  if (!d.cancel(*id)) {
    return RestErrorRespond(c, Code::BadRequest, "run is not currently running or could not be cancelled");
  }
  // Reports that the stop was requested, not that the run has ended; its final status has to be
  // read from the progress view.
  RestSuccess(c, base::Json{{"runId", *id}, {"status", "cancellationRequested"}});
}

void rerunRun(router::RequestContext& c, const jobsDeps& d) {
  auto id = runIDOrAnswer(c);
  if (!id) return;
  auto run = runOrAnswer(c, *d.q, *id);
  if (!run) return;
  // A stored run can lack a job id, and without one there is nothing to queue.
  if (!run->JobID) return RestErrorRespond(c, Code::NotFound, "run not found");
  // Queues the job again in the name of the caller, not of whoever started the old run. The id in
  // the answer is the one enqueue returned, not the one in the path.
  auto queued = d.enqueue(*run->JobID, apiutil::CurrentUserID(c));
  if (!queued) return RestErrorRespond(c, Code::Internal, "failed to queue rerun", queued.error());
  RestSuccess(c, base::Json{{"runId", *queued}, {"status", "queued"}});
}

}  // namespace orvalis::ovrestapi
