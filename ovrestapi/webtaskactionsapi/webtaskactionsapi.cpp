// The web-task action resource: the bodies it reads, the answers it builds,
// the seven handlers and the route group.

#include "ovrestapi/webtaskactionsapi/webtaskactionsapi.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/time_text.h"
#include "internal/execution/dry_run.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "restframe/restresponse/restresponse.h"
#include "restframe/router/bind.h"

namespace orvalis::webtaskactionsapi {

namespace {

using db::models::Action;
using db::models::WebtaskActionStep;
using restresponse::Code;
using restresponse::RestErrorRespond;
using restresponse::RestSuccess;

// readWebtaskAction filters on this type, which keeps PUT, PATCH and DELETE off the actions of
// other kinds.
constexpr const char* kWebtask = "webtask";

// Both pointers are borrowed, so the store and the clock must outlive the routes. Register fills
// them before a handler can run, which is why the handlers use them without a null check.
struct deps {
  db::Query* q;
  const base::Clock* clock;
  base::Time Now() const { return clock->Now(); }
};

// One step of a body. `strict_ids`: the dry run's "id", "actionId" and
// "stepOrder" must be integers (or null); create and replace ignore "id"
// and "actionId" whatever they hold.
void bindStep(router::JsonBinder& b, WebtaskActionStep& step, bool strict_ids) {
  // The optionals keep "not sent" apart from a value. Order and the three required texts fall back
  // to 0 or "" below; the other fields stay empty and are stored as null.
  std::optional<std::int64_t> order;
  std::optional<std::string> name, method, url, body, on_failure;
  std::optional<std::int64_t> timeout;
  std::optional<base::Json> headers, expectation, capture;
  b.Field("stepOrder", order)
      .Field("name", name)
      .Field("method", method)
      .Field("url", url)
      .Object("headers", headers)
      .Field("body", body)
      .Field("timeoutSeconds", timeout)
      .Object("expectation", expectation)
      .Object("responseCapture", capture)
      .Field("onFailure", on_failure);
  if (strict_ids) {
    // Bound for their type check alone: a wrong type fails the binder, and the values are dropped
    // at the end of the block.
    std::optional<std::int64_t> id, action_id;
    b.Field("id", id).Field("actionId", action_id);
  }
  // Two steps that both leave the order out end up with the same 0, and the store refuses a
  // repeated order within one action.
  step.StepOrder = order.value_or(0);
  step.Name = name.value_or("");
  step.Method = method.value_or("");
  step.URL = url.value_or("");
  step.Headers = std::move(headers);
  step.Body = std::move(body);
  step.TimeoutSeconds = timeout;
  step.Expectation = std::move(expectation);
  step.ResponseCapture = std::move(capture);
  step.OnFailure = std::move(on_failure);
}

struct webtaskActionPayload {
  std::string name;
  std::string description;
  std::string notes;
  std::vector<WebtaskActionStep> steps;
};

// The binder is asked for its status once, after all fields, so a field of the wrong type is
// reported before a missing name: {"steps":"all"} fails on the steps.
base::Result<webtaskActionPayload> readActionPayload(const router::Request& request) {
  auto obj = router::ParseJsonBody(request);
  if (!obj) return base::Fail(obj.error());
  std::optional<std::string> name, description, notes;
  std::optional<std::vector<WebtaskActionStep>> steps;
  router::JsonBinder b(*obj);
  b.Field("name", name).Field("description", description).Field("notes", notes);
  b.List("steps", steps, [](router::JsonBinder& e, WebtaskActionStep& s) { bindStep(e, s, false); });
  if (!b.status()) return base::Fail(b.status().error());
  // Blanks are a name; only the empty text is none.
  if (!name || name->empty()) return base::Fail("name is required");
  // Fields left out become empty here, so a replace without "notes" or "steps" clears them instead
  // of keeping the old ones.
  return webtaskActionPayload{*name, description.value_or(""), notes.value_or(""), steps.value_or(std::vector<WebtaskActionStep>{})};
}

// Keys in ascending order, as every hand-built answer has them.
void writeStep(router::JsonWriter& w, const WebtaskActionStep& s) {
  w.BeginObject();
  w.Key("body").Value(s.Body);
  w.Key("expectation").Value(s.Expectation);
  w.Key("headers").Value(s.Headers);
  w.Key("id").Value(s.ID);
  w.Key("method").Value(s.Method);
  w.Key("name").Value(s.Name);
  w.Key("onFailure").Value(s.OnFailure);
  // Bodies send this value as "stepOrder"; answers call it "order".
  w.Key("order").Value(s.StepOrder);
  w.Key("responseCapture").Value(s.ResponseCapture);
  w.Key("timeoutSeconds").Value(s.TimeoutSeconds);
  w.Key("url").Value(s.URL);
  w.EndObject();
}

// List entries and the single action.
void writeAction(router::JsonWriter& w, const Action& a, const apiutil::StepsValue& steps) {
  // Leaves out dialect and enabled, which actionRecordJson gives instead of the steps.
  w.BeginObject();
  w.Key("actionType").Value(a.ActionType);
  w.Key("createdAt").Value(base::FormatRFC3339(a.CreatedAt));
  w.Key("description").Value(a.Description);
  w.Key("id").Value(a.ID);
  w.Key("name").Value(a.Name);
  w.Key("notes").Value(a.Notes);
  w.Key("steps");
  // Writes the whole value of the key just written, so nothing may come between the two.
  steps.Write(w);
  w.Key("updatedAt").Value(base::FormatRFC3339(a.UpdatedAt));
  w.EndObject();
}

// What create and replace answer.
base::Json actionRecordJson(const Action& a) {
  return {{"id", apiutil::OptJson(a.ID)},
          {"name", a.Name},
          {"dialect", a.Dialect},
          {"description", apiutil::OptJson(a.Description)},
          {"notes", apiutil::OptJson(a.Notes)},
          {"actionType", a.ActionType},
          {"enabled", a.Enabled},
          {"createdAt", apiutil::TimeJson(a.CreatedAt)},
          {"updatedAt", apiutil::TimeJson(a.UpdatedAt)}};
}

base::Result<std::vector<WebtaskActionStep>> readSteps(const db::Query& q, std::int64_t action_id) {
  return q.WebtaskActionStep.Where(q.WebtaskActionStep.ActionID.Eq(action_id))
      .Order(q.WebtaskActionStep.StepOrder.Asc())
      .Find();
}

// An action of another kind fails here just like an id that does not exist, so callers need no
// check of the type.
base::Result<Action> readWebtaskAction(const db::Query& q, std::int64_t id) {
  return q.Action.Where(q.Action.ID.Eq(id), q.Action.ActionType.Eq(std::string(kWebtask))).First();
}

// Inserts the body's steps under `action_id`; the first one the store
// refuses fails the whole write, naming its place in the body.
base::Status insertSteps(db::Query& tx, std::int64_t action_id, std::vector<WebtaskActionStep>& steps) {
  // The index serves the message alone and counts from 1: when the second of two steps has a
  // method the store refuses, i is 1 and the error starts with "step 2: ". The stored order is the
  // body's own.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // An empty ID lets the store assign the key, so replaced steps come back under new ids.
    steps[i].ID.reset();
    steps[i].ActionID = action_id;
    if (auto inserted = tx.WebtaskActionStep.Create(steps[i]); !inserted) {
      return base::Fail(fmt::format("step {}: {}", i + 1, inserted.error().message()));
    }
  }
  return base::Ok();
}

// Reads the actions and then all their steps in a second query, instead of one query per action.
// ReadStepLists groups the rendered steps, and ActionList joins them to the rows, which are
// already in name order.
void listWebtaskActions(router::RequestContext& c, const deps& d) {
  const db::Query& q = *d.q;
  auto rows = q.Action.Where(q.Action.ActionType.Eq(std::string(kWebtask))).Order(q.Action.Name.Asc()).Find();
  if (!rows) return RestErrorRespond(c, Code::Internal, "failed to list actions", rows.error());
  base::Result<apiutil::StepLists> steps = apiutil::StepLists{};
  // Without actions there is no id to ask for, so the step query is skipped and the empty lists
  // set above are used.
  if (!rows->empty()) {
    std::vector<std::int64_t> ids;
    for (const auto& a : *rows) ids.push_back(a.ID.value_or(0));
    steps = apiutil::ReadStepLists(q.WebtaskActionStep.Where(q.WebtaskActionStep.ActionID.In(ids))
                                       .Order(q.WebtaskActionStep.StepOrder.Asc()),
                                   writeStep);
  }
  // A failed step read leaves every entry's steps null, as for no steps.
  auto list = apiutil::ActionList(*rows, steps ? &*steps : nullptr, writeAction);
  restresponse::RestSuccessText(c, std::move(list));
}

// Any kind's id: a SQL or shell action reads with its own type and the
// web-task steps it has, none.
void getWebtaskAction(router::RequestContext& c, const deps& d) {
  const db::Query& q = *d.q;
  // An id that is no number ends in the same 404 as an unknown one, as GET /actions/webtask/test
  // shows.
  auto row = q.Action.Where(q.Action.ID.Eq(apiutil::Atoi64(c.Param("id")))).First();
  if (!row) return RestErrorRespond(c, Code::NotFound, "action not found");
  auto steps = readSteps(q, row->ID.value_or(0));
  // An action without steps reads as [] here, while its entry in the list has null.
  const std::string list = apiutil::StepListText(steps ? *steps : std::vector<WebtaskActionStep>{}, writeStep);
  router::JsonWriter w;
  writeAction(w, *row, apiutil::StepsValue(list));
  restresponse::RestSuccessText(c, std::move(w).Take());
}

// The action goes in before its steps, because they need the key that the insert puts into row.ID.
// Both happen in one transaction, so a refused step takes the action with it.
void createWebtaskAction(router::RequestContext& c, const deps& d) {
  auto p = readActionPayload(c.request());
  if (!p) return RestErrorRespond(c, Code::BadRequest, "invalid payload", p.error());
  Action row;
  row.Name = p->name;
  row.Description = p->description;
  row.Notes = p->notes;
  // Type, dialect and switch are fixed here whatever the body says: one with "dialect":"mysql" is
  // still stored as "generic". A new action starts switched off, and PATCH turns it on.
  row.ActionType = kWebtask;
  row.Dialect = "generic";
  row.Enabled = false;
  // One reading of the clock, so both times of a new action are equal.
  row.CreatedAt = row.UpdatedAt = d.Now();
  auto written = d.q->Transaction([&](db::Query& tx) -> base::Status {
    if (auto inserted = tx.Action.Create(row); !inserted) return base::Fail(inserted.error());
    return insertSteps(tx, *row.ID, p->steps);
  });
  if (!written) return RestErrorRespond(c, Code::Internal, "failed to create action", written.error());
  // Recorded after the transaction has succeeded, so a refused create leaves no activity.
  apiutil::RecordActivity(c, "Created webtask action", row.Name);
  RestSuccess(c, actionRecordJson(row));
}

// Replaces the texts and the whole step list of a web-task action; the
// row is looked up before the body is read.
void updateWebtaskAction(router::RequestContext& c, const deps& d) {
  const std::int64_t id = apiutil::Atoi64(c.Param("id"));
  auto row = readWebtaskAction(*d.q, id);
  if (!row) return RestErrorRespond(c, Code::NotFound, "action not found");
  auto p = readActionPayload(c.request());
  if (!p) return RestErrorRespond(c, Code::BadRequest, "invalid payload", p.error());
  // These changes to the loaded row serve the answer; the store gets the four columns set below.
  // The switch is not among them, so a replace cannot turn an action on or off.
  row->Name = p->name;
  row->Description = p->description;
  row->Notes = p->notes;
  row->UpdatedAt = d.Now();
  auto written = d.q->Transaction([&](db::Query& tx) -> base::Status {
    apiutil::ColumnUpdates set;
    set.Put("name", row->Name);
    set.Put("description", row->Description);
    set.Put("notes", row->Notes);
    set.Put("updated_at", row->UpdatedAt);
    auto updated = tx.Action.Where(tx.Action.ID.Eq(id), tx.Action.ActionType.Eq(std::string(kWebtask)))
                       .Updates(set.columns());
    if (!updated) return base::Fail(updated.error());
    if (*updated == 0) return base::Fail(db::ErrRecordNotFound());  // deleted meanwhile
    // The old steps must go before the new ones come, since the new ones may use the same orders.
    // If a new step is refused, the transaction brings the old ones back.
    if (auto cleared = tx.WebtaskActionStep.Where(tx.WebtaskActionStep.ActionID.Eq(id)).Delete(); !cleared) {
      return base::Fail(cleared.error());
    }
    return insertSteps(tx, id, p->steps);
  });
  if (!written) return RestErrorRespond(c, Code::Internal, "failed to update action", written.error());
  apiutil::RecordActivity(c, "Updated webtask action", row->Name);
  RestSuccess(c, actionRecordJson(*row));
}

// Reads the body before the row, the other way round from the replace: for an unknown id a broken
// body gets 400 here and 404 there.
void patchWebtaskAction(router::RequestContext& c, const deps& d) {
  const std::int64_t id = apiutil::Atoi64(c.Param("id"));
  std::optional<bool> enabled;
  auto obj = router::ParseJsonBody(c.request());
  if (!obj || !router::JsonBinder(*obj).Field("enabled", enabled).status()) {
    return RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
  }
  auto row = readWebtaskAction(*d.q, id);
  // A missing row and a failed read share the status; they differ in the message, and the failed
  // read adds its cause as a detail.
  if (!row && apiutil::IsNotFound(row.error())) return RestErrorRespond(c, Code::Internal, "Action not found");
  if (!row) return RestErrorRespond(c, Code::Internal, "Failed to load action", row.error());
  // Without "enabled" the switch stays as it is, but updated_at still moves and the activity says
  // "Updated".
  if (enabled) row->Enabled = *enabled;
  row->UpdatedAt = d.Now();
  if (auto saved = d.q->Action.Save(*row); !saved) {
    return RestErrorRespond(c, Code::Internal, "Failed to patch action", saved.error());
  }
  const char* activity = !enabled ? "Updated webtask action" : *enabled ? "Enabled webtask action" : "Disabled webtask action";
  apiutil::RecordActivity(c, activity, row->Name);
  c.response().status = 204;
}

void deleteWebtaskAction(router::RequestContext& c, const deps& d) {
  const std::int64_t id = apiutil::Atoi64(c.Param("id"));
  // Besides guarding the type, this read keeps the name for the activity text, which is written
  // when the row is already gone.
  auto row = readWebtaskAction(*d.q, id);
  if (!row) return RestErrorRespond(c, Code::NotFound, "action not found");
  auto deleted = d.q->Transaction([&](db::Query& tx) -> base::Status {
    // Steps go before their action, so none is left pointing at a deleted one. Jobs that use the
    // action are not looked at and do not stop the deletion.
    if (auto steps = tx.WebtaskActionStep.Where(tx.WebtaskActionStep.ActionID.Eq(id)).Delete(); !steps) {
      return base::Fail(steps.error());
    }
    if (auto action = tx.Action.Where(tx.Action.ID.Eq(id)).Delete(); !action) return base::Fail(action.error());
    return base::Ok();
  });
  if (!deleted) return RestErrorRespond(c, Code::Internal, "failed to delete action", deleted.error());
  apiutil::RecordActivity(c, "Deleted webtask action", row->Name);
  c.response().status = 204;
}

// Runs the body's steps against a stored connection without saving them. The body is checked in
// full before the connection is looked up, so a malformed step gets 400 even when the connection
// is unknown.
void testWebtaskAction(router::RequestContext& c, const deps& d) {
  auto obj = router::ParseJsonBody(c.request());
  if (!obj) return RestErrorRespond(c, Code::BadRequest, "invalid payload", obj.error());
  // Stays 0 when the body has no "connectionId", which then ends as "connection not found" and not
  // as a bad payload.
  std::int64_t connection_id = 0;
  std::optional<base::Json> variables;
  std::optional<std::vector<WebtaskActionStep>> steps;
  router::JsonBinder b(*obj);
  b.Field("connectionId", connection_id).Object("variables", variables);
  b.List("steps", steps, [](router::JsonBinder& e, WebtaskActionStep& s) { bindStep(e, s, true); });
  if (!b.status()) return RestErrorRespond(c, Code::BadRequest, "invalid payload", b.status().error());

  const db::Query& q = *d.q;
  auto conn = q.WebtaskConnection.Where(q.WebtaskConnection.ID.Eq(connection_id)).First();
  if (!conn) return RestErrorRespond(c, Code::NotFound, "connection not found");
  // The request's context goes along so that a client going away ends a step that is still
  // waiting.
  auto run = execution::TestWebTaskAction(c.context(), steps.value_or(std::vector<WebtaskActionStep>{}), *conn,
                                          execution::DryRunVars(variables ? &*variables : nullptr));
  // Set when the run as a whole failed. A step whose request or expectation fails is part of the
  // results and is answered with 200.
  if (run.error) return RestErrorRespond(c, Code::Internal, "Test failed", *run.error);
  RestSuccess(c, execution::ToJson(run.results));
}

}  // namespace

void Register(router::Router& r, const Env& env) {
  // The handlers share this one object and Env is not kept, so the caller's Env may be a
  // temporary, as the default argument is.
  auto d = std::make_shared<const deps>(
      deps{env.q != nullptr ? env.q : &db::Q, env.clock != nullptr ? env.clock : &base::SystemClock()});
  auto g = r.Group("/actions/webtask");
  g.GET("", apiutil::Bound<listWebtaskActions>(d));
  g.POST("", apiutil::Bound<createWebtaskAction>(d));
  g.GET("/:id", apiutil::Bound<getWebtaskAction>(d));
  g.PUT("/:id", apiutil::Bound<updateWebtaskAction>(d));
  g.PATCH("/:id", apiutil::Bound<patchWebtaskAction>(d));
  g.DELETE("/:id", apiutil::Bound<deleteWebtaskAction>(d));
  // No POST route takes an id, so "/test" has no rival here. A GET of the same path goes to "/:id"
  // and reads "test" as an id.
  g.POST("/test", apiutil::Bound<testWebtaskAction>(d));
}

}  // namespace orvalis::webtaskactionsapi
