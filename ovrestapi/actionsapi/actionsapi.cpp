// The SQL action resource: list, read, create, replace, switch and delete,
// the answer forms, and the route table.

#include "ovrestapi/actionsapi/actionsapi.h"


#include "internal/base/time_text.h"
#include "internal/log/log.h"
#include "ovrestapi/actionsapi/internal.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "restframe/restresponse/restresponse.h"

namespace orvalis::actionsapi {

namespace {

using db::models::Action;
using db::models::ActionStep;
using restresponse::Code;
using restresponse::RestErrorRespond;
using restresponse::RestSuccess;

// Actions of other kinds share the table; this value of ActionType marks the ones this resource
// lists, reads, replaces and deletes.
constexpr std::string_view kDatabase = "database";

// The body of both create and replace. A missing name or dialect is left as an empty string, while
// the optional fields keep "not sent" apart from a sent value, which matters for enabled on a
// replace.
struct actionPayload {
  std::string name;
  std::string dialect;
  std::optional<std::string> description;
  std::optional<std::string> notes;
  std::optional<std::vector<actionStepPayload>> steps;
  std::optional<bool> enabled;
};

// The binder is read once at the end of the chain: its status covers all the fields, so a single
// wrong type fails the whole body. Callers answer any error from here with "Invalid JSON".
base::Result<actionPayload> decodeActionPayload(const router::Request& request) {
  auto obj = router::ParseJsonBody(request);
  if (!obj) return base::Fail(obj.error());
  actionPayload p;
  router::JsonBinder b(*obj);
  b.Field("name", p.name)
      .Field("dialect", p.dialect)
      .Field("description", p.description)
      .Field("notes", p.notes)
      .List("steps", p.steps, bindActionStep)
      .Field("enabled", p.enabled);
  if (!b.status()) return base::Fail(b.status().error());
  return p;
}

// Missing steps and an empty list both give no rows, and the callers then skip the insert. The
// true keeps an empty rule object as sent, so {} is stored as {} and not as null.
std::vector<ActionStep> stepRows(const actionPayload& p, std::int64_t action_id) {
  std::vector<ActionStep> rows;
  if (!p.steps) return rows;
  rows.reserve(p.steps->size());
  for (const auto& s : *p.steps) rows.push_back(actionStepRow(s, action_id, true));
  return rows;
}

// Keys in ascending order, as every hand-built answer has them.
void writeStep(router::JsonWriter& w, const ActionStep& s, bool with_timeout) {
  w.BeginObject();
  w.Key("expectation").Value(s.Expectation);
  w.Key("id").Value(s.ID);
  w.Key("name").Value(s.Name);
  w.Key("onFailure").Value(s.OnFailure);
  w.Key("order").Value(s.StepOrder);
  w.Key("outputCapture").Value(s.OutputCapture);
  w.Key("sqlText").Value(s.SqlText);
  // In a list the key is left out altogether, not written as null.
  if (with_timeout) w.Key("timeoutSeconds").Value(s.TimeoutSeconds);
  w.EndObject();
}

// A list entry has no notes and its steps no time limit; the single action
// has both.
void writeAction(router::JsonWriter& w, const Action& a, const apiutil::StepsValue& steps, bool single) {
  w.BeginObject();
  w.Key("createdAt").Value(base::FormatRFC3339(a.CreatedAt));
  w.Key("description").Value(a.Description);
  w.Key("dialect").Value(a.Dialect);
  w.Key("enabled").Value(a.Enabled);
  w.Key("id").Value(a.ID);
  w.Key("name").Value(a.Name);
  if (single) w.Key("notes").Value(a.Notes);
  w.Key("steps");
  // The steps arrive as a ready value that writes itself here, so the caller decides how they were
  // read: listActions in one query for all actions, getAction for a single one.
  steps.Write(w);
  w.Key("updatedAt").Value(base::FormatRFC3339(a.UpdatedAt));
  w.EndObject();
}

// Steps sharing an order come in the order they were stored.
db::Do<ActionStep> orderedSteps(const db::Query& q) {
  return q.ActionStep.Order(q.ActionStep.StepOrder.Asc()).Order(q.ActionStep.ID.Asc());
}

// The row with this id; only a SQL action when `database_only`.
base::Result<Action> loadAction(const deps& d, std::int64_t id, bool database_only) {
  const db::Query& q = *d.q;
  auto query = q.Action.Where(q.Action.ID.Eq(id));
  if (database_only) query = query.Where(q.Action.ActionType.Eq(std::string(kDatabase)));
  return query.First();
}

// Both cases answer with Code::Internal, so the message is what tells a missing row from a failed
// read. Only the failed read passes its error on.
void respondLoadFailure(router::RequestContext& c, const base::Error& err) {
  if (apiutil::IsNotFound(err)) return RestErrorRespond(c, Code::Internal, "Action not found");
  RestErrorRespond(c, Code::Internal, "Failed to load action", err);
}

// Reads the actions by name and the steps by action id in two queries, then joins them in memory.
// A failed action read fails the request; a failed step read does not.
void listActions(router::RequestContext& c, const deps& d) {
  const db::Query& q = *d.q;
  auto rows = q.Action.Where(q.Action.ActionType.Eq(std::string(kDatabase))).Order(q.Action.Name.Asc()).Find();
  if (!rows) return RestErrorRespond(c, Code::Internal, "Failed to list actions", rows.error());
  // Starts as a successful empty result, so with no actions the step query is skipped and the code
  // below still gets valid lists.
  base::Result<apiutil::StepLists> steps = apiutil::StepLists{};
  if (!rows->empty()) {
    // One query for the steps of every SQL action, however many there are.
    // The actions' key first: the store then reads the steps through the
    // action's index, with nothing left to sort.
    auto query = q.ActionStep.Join(q.Action, q.Action.ID.EqCol(q.ActionStep.ActionID))
                     .Where(q.Action.ActionType.Eq(std::string(kDatabase)))
                     .Order(q.Action.ID.Asc())
                     .Order(q.ActionStep.StepOrder.Asc())
                     .Order(q.ActionStep.ID.Asc());
    steps = apiutil::ReadStepLists(query, [](router::JsonWriter& w, const ActionStep& s) { writeStep(w, s, false); });
    // The failure is only logged: the actions are still answered, and ActionList receives a null
    // pointer in place of the step lists.
    if (!steps) log::Error("list action steps", {{"component", "actionsapi"}, {"error", steps.error()}});
  }
  // The rows are in name order and the steps in action id order, so the two cannot be paired by
  // position.
  auto list = apiutil::ActionList(*rows, steps ? &*steps : nullptr,
                                  [](router::JsonWriter& w, const Action& a, const apiutil::StepsValue& s) {
                                    writeAction(w, a, s, false);
                                  });
  restresponse::RestSuccessText(c, std::move(list));
}

void getAction(router::RequestContext& c, const deps& d) {
  auto action = loadAction(d, apiutil::Atoi64(c.Param("id")), true);
  if (!action) return respondLoadFailure(c, action.error());
  const db::Query& q = *d.q;
  // Read with the same step order as the list, but for one action, so it needs no join. The id is
  // set, since the row came from the store.
  auto steps = orderedSteps(q).Where(q.ActionStep.ActionID.Eq(*action->ID)).Find();
  if (!steps) return RestErrorRespond(c, Code::Internal, "Failed to load steps", steps.error());
  const std::string list =
      apiutil::StepListText(*steps, [](router::JsonWriter& w, const ActionStep& s) { writeStep(w, s, true); });
  router::JsonWriter w;
  writeAction(w, *action, apiutil::StepsValue(list), true);
  restresponse::RestSuccessText(c, std::move(w).Take());
}

// Validates, inserts the action and its steps in one transaction, then answers with the new id.
// Only an empty name or dialect is refused here; the steps are stored without a look at their
// content.
void createAction(router::RequestContext& c, const deps& d) {
  auto p = decodeActionPayload(c.request());
  if (!p) return RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
  if (p->name.empty() || p->dialect.empty()) {
    return RestErrorRespond(c, Code::BadRequest, "name and dialect are required");
  }
  Action row;
  row.Name = p->name;
  row.Dialect = p->dialect;
  row.Description = p->description;
  row.Notes = p->notes;
  row.ActionType = std::string(kDatabase);
  // A new action starts enabled; the body's enabled field is read only by updateAction.
  row.Enabled = true;
  row.CreatedAt = row.UpdatedAt = d.Now();
  // The row is captured by reference because Create fills in its ID, which the steps need and the
  // answer returns after the commit. If the steps fail, the error rolls the action back too, so no
  // action is left without its steps.
  auto created = d.q->Transaction([&](db::Query& tx) -> base::Status {
    if (auto inserted = tx.Action.Create(row); !inserted) return base::Fail(inserted.error());
    auto steps = stepRows(*p, *row.ID);
    if (steps.empty()) return base::Ok();
    if (auto inserted = tx.ActionStep.Create(steps); !inserted) return base::Fail(inserted.error());
    return base::Ok();
  });
  if (!created) return RestErrorRespond(c, Code::Internal, "Failed to create action", created.error());
  // Recorded after the commit, so that a failed create leaves no activity.
  apiutil::RecordActivity(c, "Created action", row.Name);
  RestSuccess(c, base::Json{{"id", *row.ID}});
}

// Replaces the whole action: a description or notes missing from the body are cleared, and a body
// without steps leaves the action with none. Only enabled keeps its stored value when it is not
// sent.
void updateAction(router::RequestContext& c, const deps& d) {
  const std::int64_t id = apiutil::Atoi64(c.Param("id"));
  auto p = decodeActionPayload(c.request());
  if (!p) return RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
  auto action = loadAction(d, id, true);
  if (!action) return respondLoadFailure(c, action.error());
  // Starting from the loaded row keeps what the body cannot set, such as the id, the kind and the
  // creation time, when Save writes the row back.
  Action row = std::move(*action);
  row.Name = p->name;
  row.Dialect = p->dialect;
  row.Description = p->description;
  row.Notes = p->notes;
  if (p->enabled) row.Enabled = *p->enabled;
  row.UpdatedAt = d.Now();
  auto updated = d.q->Transaction([&](db::Query& tx) -> base::Status {
    if (auto saved = tx.Action.Save(row); !saved) return base::Fail(saved.error());
    // The old steps must go before the new ones are inserted, as this deletes by action id and
    // would take the new rows as well. Steps are not matched with earlier ones; the transaction
    // restores the old set if the insert fails.
    if (auto cleared = tx.ActionStep.Where(tx.ActionStep.ActionID.Eq(id)).Delete(); !cleared) {
      return base::Fail(cleared.error());
    }
    auto steps = stepRows(*p, id);
    if (steps.empty()) return base::Ok();
    if (auto inserted = tx.ActionStep.Create(steps); !inserted) return base::Fail(inserted.error());
    return base::Ok();
  });
  if (!updated) return RestErrorRespond(c, Code::Internal, "Failed to update action", updated.error());
  apiutil::RecordActivity(c, "Updated action", row.Name);
  c.response().status = 204;
}

// Switches the flag of an action of any kind.
void patchAction(router::RequestContext& c, const deps& d) {
  const std::int64_t id = apiutil::Atoi64(c.Param("id"));
  auto obj = router::ParseJsonBody(c.request());
  std::optional<bool> enabled;
  // A body without enabled passes and leaves the optional empty; text that is not JSON or a value
  // of the wrong type is refused before the store is touched.
  if (!obj || !router::BindField(*obj, "enabled", enabled)) return RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
  auto action = loadAction(d, id, false);
  if (!action) return respondLoadFailure(c, action.error());
  if (enabled) action->Enabled = *enabled;
  // Set even when enabled was not sent, so an empty object still moves the update time and is
  // recorded as "Updated action".
  action->UpdatedAt = d.Now();
  if (auto saved = d.q->Action.Save(*action); !saved) {
    return RestErrorRespond(c, Code::Internal, "Failed to patch action", saved.error());
  }
  apiutil::RecordActivity(c, !enabled ? "Updated action" : (*enabled ? "Enabled action" : "Disabled action"),
                          action->Name);
  c.response().status = 204;
}

// Loads the action first for two reasons: the id must belong to a SQL action, and the name is
// still needed for the activity once the row is gone.
void deleteAction(router::RequestContext& c, const deps& d) {
  const std::int64_t id = apiutil::Atoi64(c.Param("id"));
  auto action = loadAction(d, id, true);
  if (!action) return respondLoadFailure(c, action.error());
  using Outcome = apiutil::ActionDelete::Outcome;
  // The callback removes the steps through the query object it is handed, not through d.q, so that
  // its work belongs to the deletion; an error from it is passed back to the helper.
  auto deleted = apiutil::DeleteActionUnlessUsed(*d.q, id, [id](db::Query& tx) -> base::Status {
    if (auto steps = tx.ActionStep.Where(tx.ActionStep.ActionID.Eq(id)).Delete(); !steps) {
      return base::Fail(steps.error());
    }
    return base::Ok();
  });
  // The error is dereferenced only for the two failure outcomes. An action in use is a refusal,
  // not a failure, and has none to report; kDeleted alone goes on to the activity and the 204.
  switch (deleted.outcome) {
    case Outcome::kCountFailed:
      return RestErrorRespond(c, Code::Internal, "Failed to check action usage", *deleted.error);
    case Outcome::kInUse:
      return RestErrorRespond(c, Code::FailedPrecondition,
                              "Cannot delete action: it is referenced by enabled scheduled jobs");
    case Outcome::kFailed:
      return RestErrorRespond(c, Code::Internal, "Failed to delete action", *deleted.error);
    case Outcome::kDeleted:
      break;
  }
  apiutil::RecordActivity(c, "Deleted action", action->Name);
  c.response().status = 204;
}

}  // namespace

// Outside the unnamed namespace, unlike the other helpers, so that code beyond this source can
// bind a step in the same way. Here it is the element binder for the "steps" list.
void bindActionStep(router::JsonBinder& b, actionStepPayload& s) {
  b.Field("order", s.order)
      .Field("name", s.name)
      .Field("sqlText", s.sql_text)
      .Field("timeoutSeconds", s.timeout_seconds)
      .Object("expectation", s.expectation)
      .Object("outputCapture", s.output_capture)
      .Field("onFailure", s.on_failure);
}

// Turns a sent step into a row not yet stored. `keep_empty_rules` decides about an empty rule
// object: {} stays {} when true and becomes null when false; a rule that was not sent is null in
// both cases.
ActionStep actionStepRow(const actionStepPayload& s, std::int64_t action_id, bool keep_empty_rules) {
  auto rule = [keep_empty_rules](const std::optional<base::Json>& sent) -> db::models::OptJson {
    if (!sent || (!keep_empty_rules && sent->empty())) return std::nullopt;
    return db::models::Json(*sent);
  };
  ActionStep row;
  row.ActionID = action_id;
  row.StepOrder = s.order;
  row.Name = s.name;
  row.SqlText = s.sql_text;
  row.TimeoutSeconds = s.timeout_seconds;
  row.Expectation = rule(s.expectation);
  row.OutputCapture = rule(s.output_capture);
  row.OnFailure = s.on_failure;
  return row;
}

void Register(router::Router& r, const Env& env) {
  // One constant deps object is shared by all the handlers and lives as long as they do. It holds
  // bare pointers, so a query object or clock passed in must outlive the router; null selects the
  // global store or the system clock.
  auto d = std::make_shared<const deps>(
      deps{env.q != nullptr ? env.q : &db::Q, env.clock != nullptr ? env.clock : &base::SystemClock()});
  auto g = r.Group("/actions");
  g.GET("", apiutil::Bound<listActions>(d));
  g.POST("", apiutil::Bound<createAction>(d));
  // The two fixed paths take only POST and "/:id" has no POST route, so neither word can be taken
  // for an id.
  g.POST("/validate-step", apiutil::Bound<validateActionStep>(d));
  g.POST("/test", apiutil::Bound<testAction>(d));
  g.GET("/:id", apiutil::Bound<getAction>(d));
  g.PUT("/:id", apiutil::Bound<updateAction>(d));
  g.PATCH("/:id", apiutil::Bound<patchAction>(d));
  g.DELETE("/:id", apiutil::Bound<deleteAction>(d));
}

}  // namespace orvalis::actionsapi
