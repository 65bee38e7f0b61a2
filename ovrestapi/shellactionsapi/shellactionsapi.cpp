// The shell action resource: list, read, create, replace, switch and
// delete, the step conversion shared with the dry run, the syntax check and
// dry-run handlers, and the route table.

#include "ovrestapi/shellactionsapi/shellactionsapi.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/base/time_text.h"
#include "internal/execution/dry_run.h"
#include "internal/log/log.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "ovrestapi/shellactionsapi/syntax_check.h"
#include "restframe/restresponse/restresponse.h"
#include "restframe/router/bind.h"

namespace orvalis::shellactionsapi {

namespace {

using db::models::Action;
using db::models::ShellActionStep;
using restresponse::Code;
using restresponse::RestErrorRespond;
using restresponse::RestSuccess;

// Both the filter of every action lookup here and the kind that create stamps on a new row, so the
// two stay in step.
constexpr std::string_view kShell = "shell";
// 1024 * 1024, the upper end of the range shellStepRow forces a step's output cap into.
constexpr std::int64_t kMaxCaptureBytes = 1048576;

// What Register hands to the handlers. Both pointers are borrowed, so the query set and the clock
// must outlive the routes.
struct deps {
  const db::Query* q;
  const base::Clock* clock;

  base::Time Now() const { return clock->Now(); }
};

// One step as the client sends it. The plain fields fall back to their defaults when the key is
// absent (order 0, an empty run mode), while the optional ones keep "not sent" apart from an empty
// text and are stored as null.
struct shellActionStepPayload {
  std::int64_t order = 0;
  std::string name;
  std::string run_mode;
  std::optional<std::string> command;
  std::optional<std::string> script_text;
  std::string shell_path;
  std::optional<std::string> working_dir;
  std::optional<std::int64_t> timeout_seconds;
  std::optional<base::Json> env;
  std::int64_t output_capture_max_bytes = 0;
  std::string output_truncation;
  std::optional<base::Json> expectation;
  std::optional<base::Json> output_capture;
  std::optional<std::string> on_failure;
};

// Used for create, replace and the dry run, so all three accept the same keys and types. A
// mismatch shows up only in the binder's status, which the caller has to check after the whole
// chain. "env" is checked here for being an object, not for what its values are; envIsText does
// that.
void bindShellStep(router::JsonBinder& b, shellActionStepPayload& s) {
  b.Field("order", s.order)
      .Field("name", s.name)
      .Field("runMode", s.run_mode)
      .Field("command", s.command)
      .Field("scriptText", s.script_text)
      .Field("shellPath", s.shell_path)
      .Field("workingDir", s.working_dir)
      .Field("timeoutSeconds", s.timeout_seconds)
      .Object("env", s.env)
      .Field("outputCaptureMaxBytes", s.output_capture_max_bytes)
      .Field("outputTruncation", s.output_truncation)
      .Object("expectation", s.expectation)
      .Object("outputCapture", s.output_capture)
      .Field("onFailure", s.on_failure);
}

// "env" holds texts only: a number or list there makes the body unreadable.
bool envIsText(const std::optional<std::vector<shellActionStepPayload>>& steps) {
  // No step list at all is acceptable, and so are a step without "env" and an empty "env" object.
  if (!steps) return true;
  for (const auto& s : *steps) {
    if (!s.env) continue;
    for (const auto& item : s.env->items()) {
      if (!item.value().is_string()) return false;
    }
  }
  return true;
}

// Body of create and replace. An absent step list and an empty one end alike, as no step rows. The
// flag is optional so that replace can leave the stored one as it is; create does not read it.
struct shellActionPayload {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> notes;
  std::optional<std::vector<shellActionStepPayload>> steps;
  std::optional<bool> enabled;
};

// Turns the request body into a payload, or fails on broken JSON, a field of the wrong type or an
// "env" value that is no text. The callers answer each of these with the same 400 "Invalid JSON"
// and do not pass the reason on.
base::Result<shellActionPayload> decodeShellActionPayload(const router::Request& request) {
  auto obj = router::ParseJsonBody(request);
  if (!obj) return base::Fail(obj.error());
  shellActionPayload p;
  router::JsonBinder b(*obj);
  b.Field("name", p.name)
      .Field("description", p.description)
      .Field("notes", p.notes)
      .List("steps", p.steps, bindShellStep)
      .Field("enabled", p.enabled);
  if (!b.status()) return base::Fail(b.status().error());
  if (!envIsText(p.steps)) return base::Fail("env values must be texts");
  return p;
}

// An object with at least one key, else nothing.
db::models::OptJson nonEmptyObject(const std::optional<base::Json>& sent) {
  // An empty object is stored as null, the same as one never sent: "env":{} leaves no value in the
  // column, and writeStep turns that back into {} on reading.
  if (!sent || sent->empty()) return std::nullopt;
  return db::models::Json(*sent);
}

// The stored (or dry-run) row of a payload step; the store's own rules are
// the only check of its contents.
ShellActionStep shellStepRow(const shellActionStepPayload& s, std::int64_t action_id) {
  // The row's ID stays unset here; rows that are stored get theirs on insert.
  ShellActionStep row;
  row.ActionID = action_id;
  row.StepOrder = s.order;
  row.Name = s.name;
  row.RunMode = s.run_mode;
  row.Command = s.command;
  row.ScriptText = s.script_text;
  row.ShellPath = s.shell_path;
  row.WorkingDir = s.working_dir;
  row.TimeoutSeconds = s.timeout_seconds;
  row.EnvJSON = nonEmptyObject(s.env);
  // Brings the cap into 1..1048576 instead of refusing it: absent, 0 and -5 all become 1, 100
  // stays 100 and 5000000 becomes 1048576. The type is spelled out because the literal 1 is an int
  // and std::clamp wants one type for all three arguments.
  row.OutputCaptureMaxBytes = std::clamp<std::int64_t>(s.output_capture_max_bytes, 1, kMaxCaptureBytes);
  row.OutputTruncation = s.output_truncation;
  row.Expectation = nonEmptyObject(s.expectation);
  row.OutputCapture = nonEmptyObject(s.output_capture);
  row.OnFailure = s.on_failure;
  return row;
}

// Keeps the order of the payload and does not look for duplicate step orders; the store's unique
// constraint rejects those on insert. Callers pass the stored action's id, or 0 for a dry run,
// which has no action.
std::vector<ShellActionStep> stepRows(const std::optional<std::vector<shellActionStepPayload>>& steps,
                                      std::int64_t action_id) {
  std::vector<ShellActionStep> rows;
  if (!steps) return rows;
  rows.reserve(steps->size());
  for (const auto& s : *steps) rows.push_back(shellStepRow(s, action_id));
  return rows;
}

// Keys in ascending order, as every hand-built answer has them.
void writeStep(router::JsonWriter& w, const ShellActionStep& s) {
  // The sequence of calls is the sequence in the answer, so a new field must go in at its sorted
  // place, for instance "name" after "id" and before "onFailure".
  w.BeginObject();
  w.Key("command").Value(s.Command);
  w.Key("env");
  // Clients get an object for "env" in every case: a null column or stored JSON of another type is
  // written as {}. The other two JSON columns are written as they are stored, null included.
  if (s.EnvJSON && s.EnvJSON->is_object()) {
    w.Value(*s.EnvJSON);
  } else {
    w.BeginObject().EndObject();
  }
  w.Key("expectation").Value(s.Expectation);
  w.Key("id").Value(s.ID);
  w.Key("name").Value(s.Name);
  w.Key("onFailure").Value(s.OnFailure);
  w.Key("order").Value(s.StepOrder);
  w.Key("outputCapture").Value(s.OutputCapture);
  w.Key("outputCaptureMaxBytes").Value(s.OutputCaptureMaxBytes);
  w.Key("outputTruncation").Value(s.OutputTruncation);
  w.Key("runMode").Value(s.RunMode);
  w.Key("scriptText").Value(s.ScriptText);
  w.Key("shellPath").Value(s.ShellPath);
  w.Key("timeoutSeconds").Value(s.TimeoutSeconds);
  w.Key("workingDir").Value(s.WorkingDir);
  w.EndObject();
}

// The steps arrive as a prepared value because the two callers differ: the list route answers null
// for an action without steps, the single read answers [].
void writeAction(router::JsonWriter& w, const Action& a, const apiutil::StepsValue& steps) {
  w.BeginObject();
  w.Key("createdAt").Value(base::FormatRFC3339(a.CreatedAt));
  w.Key("description").Value(a.Description);
  w.Key("enabled").Value(a.Enabled);
  w.Key("id").Value(a.ID);
  w.Key("name").Value(a.Name);
  w.Key("notes").Value(a.Notes);
  w.Key("steps");
  steps.Write(w);
  w.Key("updatedAt").Value(base::FormatRFC3339(a.UpdatedAt));
  w.EndObject();
}

// An unfinished query to which the caller adds its filter. The ID as second key makes the order
// total even if two steps share a step order.
db::Do<ShellActionStep> orderedSteps(const db::Query& q) {
  return q.ShellActionStep.Order(q.ShellActionStep.StepOrder.Asc()).Order(q.ShellActionStep.ID.Asc());
}

// Id and kind must both match, so the id of a database or web task action is as missing here as an
// unknown one.
base::Result<Action> loadShellAction(const deps& d, std::int64_t id) {
  const db::Query& q = *d.q;
  return q.Action.Where(q.Action.ID.Eq(id), q.Action.ActionType.Eq(std::string(kShell))).First();
}

// Loads the action of `:id`; false (and an answer written) when it cannot.
bool loadOrRespond(router::RequestContext& c, const deps& d, std::int64_t id, Action& out) {
  auto action = loadShellAction(d, id);
  if (action) {
    // The target is written on success only; after false the caller must return at once, as the
    // answer is already there.
    out = std::move(*action);
    return true;
  }
  // A missing action is answered with the Internal code as well; only the message, and the lack of
  // details, sets it apart from a store failure.
  if (apiutil::IsNotFound(action.error())) {
    RestErrorRespond(c, Code::Internal, "Action not found");
  } else {
    RestErrorRespond(c, Code::Internal, "Failed to load action", action.error());
  }
  return false;
}

void listShellActions(router::RequestContext& c, const deps& d) {
  const db::Query& q = *d.q;
  auto rows = q.Action.Where(q.Action.ActionType.Eq(std::string(kShell))).Order(q.Action.Name.Asc()).Find();
  if (!rows) return RestErrorRespond(c, Code::Internal, "Failed to list shell actions", rows.error());
  // Starts as an empty success, so with no actions the step query is skipped and the answer is a
  // plain empty list.
  base::Result<apiutil::StepLists> steps = apiutil::StepLists{};
  if (!rows->empty()) {
    // One query for the steps of every shell action, however many there are.
    // The actions' key first: the store then reads the steps through the
    // action's index, with nothing left to sort.
    auto query = q.ShellActionStep.Join(q.Action, q.Action.ID.EqCol(q.ShellActionStep.ActionID))
                     .Where(q.Action.ActionType.Eq(std::string(kShell)))
                     .Order(q.Action.ID.Asc())
                     .Order(q.ShellActionStep.StepOrder.Asc())
                     .Order(q.ShellActionStep.ID.Asc());
    steps = apiutil::ReadStepLists(query, writeStep);
    // A failed step query does not fail the request: it is logged, and the actions are still
    // answered, with a null pointer in place of the step lists.
    if (!steps) log::Error("list shell action steps", {{"component", "shellactionsapi"}, {"error", steps.error()}});
  }
  // The actions are in name order while the steps were read in action id order, so the two cannot
  // be paired by position.
  auto list = apiutil::ActionList(*rows, steps ? &*steps : nullptr, writeAction);
  restresponse::RestSuccessText(c, std::move(list));
}

void getShellAction(router::RequestContext& c, const deps& d) {
  Action action;
  // A path value that is no number, such as "abc", ends in the same "Action not found" as an
  // unknown id.
  if (!loadOrRespond(c, d, apiutil::Atoi64(c.Param("id")), action)) return;
  const db::Query& q = *d.q;
  auto steps = orderedSteps(q).Where(q.ShellActionStep.ActionID.Eq(*action.ID)).Find();
  if (!steps) return RestErrorRespond(c, Code::Internal, "Failed to load steps", steps.error());
  // The steps are rendered to text first and then placed under the "steps" key by writeAction.
  const std::string list = apiutil::StepListText(*steps, writeStep);
  router::JsonWriter w;
  writeAction(w, action, apiutil::StepsValue(list));
  restresponse::RestSuccessText(c, std::move(w).Take());
}

// Action and steps go in within one transaction, so a step the store rejects leaves no action
// behind. The new action starts enabled whatever the body says.
void createShellAction(router::RequestContext& c, const deps& d) {
  auto p = decodeShellActionPayload(c.request());
  if (!p) return RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
  // Trimming serves the check only; a name with blanks around it is stored with them.
  if (base::TrimSpace(p->name).empty()) return RestErrorRespond(c, Code::BadRequest, "name is required");
  Action row;
  row.Name = p->name;
  row.Description = p->description;
  row.Notes = p->notes;
  row.ActionType = std::string(kShell);
  row.Dialect = "";
  row.Enabled = true;
  // One clock reading for both, so a new action has equal times.
  row.CreatedAt = row.UpdatedAt = d.Now();
  auto created = d.q->Transaction([&](db::Query& tx) -> base::Status {
    // The insert fills in row.ID, which the step rows need on the next line.
    if (auto inserted = tx.Action.Create(row); !inserted) return base::Fail(inserted.error());
    auto steps = stepRows(p->steps, *row.ID);
    if (steps.empty()) return base::Ok();
    if (auto inserted = tx.ShellActionStep.Create(steps); !inserted) return base::Fail(inserted.error());
    return base::Ok();
  });
  if (!created) return RestErrorRespond(c, Code::Internal, "Failed to create action", created.error());
  // Recorded after the commit, so a failed create leaves no entry.
  apiutil::RecordActivity(c, "Created shell action", row.Name);
  RestSuccess(c, base::Json{{"id", *row.ID}});
}

// The body is decoded before the action is looked up, so a broken body gets a 400 even for an
// unknown id.
void updateShellAction(router::RequestContext& c, const deps& d) {
  const std::int64_t id = apiutil::Atoi64(c.Param("id"));
  auto p = decodeShellActionPayload(c.request());
  if (!p) return RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
  Action row;
  if (!loadOrRespond(c, d, id, row)) return;
  // Replace takes the body as the whole new state: an absent description or notes clears the
  // stored one, and an empty name is accepted. The flag is the exception and stays as it was when
  // not sent.
  row.Name = p->name;
  row.Description = p->description;
  row.Notes = p->notes;
  if (p->enabled) row.Enabled = *p->enabled;
  row.UpdatedAt = d.Now();
  auto updated = d.q->Transaction([&](db::Query& tx) -> base::Status {
    // Saves the row as loaded, with the fields changed above, so the kind and the creation time
    // carry over.
    if (auto saved = tx.Action.Save(row); !saved) return base::Fail(saved.error());
    // The old steps must go first, because the new ones may reuse their step orders and would
    // break the unique constraint. If a later insert fails, the rollback brings the old steps
    // back. Replaced steps are new rows, so step ids do not survive a replace.
    if (auto cleared = tx.ShellActionStep.Where(tx.ShellActionStep.ActionID.Eq(id)).Delete(); !cleared) {
      return base::Fail(cleared.error());
    }
    auto steps = stepRows(p->steps, id);
    if (steps.empty()) return base::Ok();
    if (auto inserted = tx.ShellActionStep.Create(steps); !inserted) return base::Fail(inserted.error());
    return base::Ok();
  });
  if (!updated) return RestErrorRespond(c, Code::Internal, "Failed to update action", updated.error());
  apiutil::RecordActivity(c, "Updated shell action", row.Name);
  c.response().status = 204;
}

void patchShellAction(router::RequestContext& c, const deps& d) {
  const std::int64_t id = apiutil::Atoi64(c.Param("id"));
  auto obj = router::ParseJsonBody(c.request());
  std::optional<bool> enabled;
  // The parse result is tested first because BindField dereferences it.
  if (!obj || !router::BindField(*obj, "enabled", enabled)) return RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
  Action row;
  if (!loadOrRespond(c, d, id, row)) return;
  // A body without the flag, such as {}, still moves the update time and is recorded as a plain
  // update. The steps are not touched.
  if (enabled) row.Enabled = *enabled;
  row.UpdatedAt = d.Now();
  if (auto saved = d.q->Action.Save(row); !saved) {
    return RestErrorRespond(c, Code::Internal, "Failed to patch action", saved.error());
  }
  apiutil::RecordActivity(
      c, !enabled ? "Updated shell action" : (*enabled ? "Enabled shell action" : "Disabled shell action"), row.Name);
  c.response().status = 204;
}

void deleteShellAction(router::RequestContext& c, const deps& d) {
  const std::int64_t id = apiutil::Atoi64(c.Param("id"));
  Action row;
  // Loaded before the delete for two reasons: it confirms the kind, and it keeps the name for the
  // activity entry once the row is gone.
  if (!loadOrRespond(c, d, id, row)) return;
  using Outcome = apiutil::ActionDelete::Outcome;
  // The callback removes the steps through the transaction it is given, so they go together with
  // the action or not at all.
  auto deleted = apiutil::DeleteActionUnlessUsed(*d.q, id, [id](db::Query& tx) -> base::Status {
    if (auto steps = tx.ShellActionStep.Where(tx.ShellActionStep.ActionID.Eq(id)).Delete(); !steps) {
      return base::Fail(steps.error());
    }
    return base::Ok();
  });
  // Only kDeleted gets past the switch to the activity entry and the 204. The error is
  // dereferenced just for the two outcomes that report a failure.
  switch (deleted.outcome) {
    case Outcome::kCountFailed:
      return RestErrorRespond(c, Code::Internal, "Failed to check usage", *deleted.error);
    case Outcome::kInUse:
      return RestErrorRespond(c, Code::FailedPrecondition, "Cannot delete action: it is referenced by enabled jobs");
    case Outcome::kFailed:
      return RestErrorRespond(c, Code::Internal, "Failed to delete action", *deleted.error);
    case Outcome::kDeleted:
      break;
  }
  apiutil::RecordActivity(c, "Deleted shell action", row.Name);
  c.response().status = 204;
}

void validateShellScript(router::RequestContext& c, const deps&) {
  auto obj = router::ParseJsonBody(c.request());
  if (!obj) return RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
  std::string shell_path, script_text;
  router::JsonBinder b(*obj);
  b.Field("shellPath", shell_path).Field("scriptText", script_text);
  if (!b.status()) return RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
  std::string interpreter(base::TrimSpace(shell_path));
  // A missing or blank shell path means /bin/sh.
  if (interpreter.empty()) interpreter = "/bin/sh";
  // A script that does not parse is still a successful request: the answer carries ok and the
  // checker's message.
  auto verdict = shellSyntaxCheck(c.context(), interpreter, script_text);
  RestSuccess(c, base::Json{{"message", verdict.message}, {"ok", verdict.ok}});
}

// The connection's own "enabled" flag is not consulted: the editor tries
// steps on connections that are switched off too.
void testShellAction(router::RequestContext& c, const deps& d) {
  auto obj = router::ParseJsonBody(c.request());
  if (!obj) return RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
  std::int64_t connection_id = 0;
  std::optional<std::vector<shellActionStepPayload>> steps;
  std::optional<base::Json> variables;
  router::JsonBinder b(*obj);
  b.Field("shellConnectionId", connection_id).List("steps", steps, bindShellStep).Object("variables", variables);
  // The same rules as decodeShellActionPayload, repeated because this body has no name and carries
  // a connection and variables instead.
  if (!b.status() || !envIsText(steps)) return RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
  const db::Query& q = *d.q;
  auto conn = q.ShellConnection.Where(q.ShellConnection.ID.Eq(connection_id)).First();
  if (!conn) return RestErrorRespond(c, Code::Internal, "Connection not found");
  // The steps go through the same conversion as stored ones, so the clamped cap and the dropped
  // empty objects apply to a dry run too. This handler writes nothing to the store.
  auto run = execution::TestShellAction(c.context(), stepRows(steps, 0), *conn,
                                        execution::DryRunVars(variables ? &*variables : nullptr));
  if (run.error) return RestErrorRespond(c, Code::Internal, "Test failed", *run.error);
  RestSuccess(c, execution::ToJson(run.results));
}

}  // namespace

void Register(router::Router& r, const Env& env) {
  // All routes share this one block. Null members of env are replaced here, so no handler has to
  // test its pointers.
  auto d = std::make_shared<const deps>(
      deps{env.q != nullptr ? env.q : &db::Q, env.clock != nullptr ? env.clock : &base::SystemClock()});
  auto g = r.Group("/shell");
  g.GET("/actions", apiutil::Bound<listShellActions>(d));
  g.POST("/actions", apiutil::Bound<createShellAction>(d));
  // "validate" and "test" cannot be taken for an ":id", since no POST route has that parameter.
  g.POST("/actions/validate", apiutil::Bound<validateShellScript>(d));
  g.POST("/actions/test", apiutil::Bound<testShellAction>(d));
  g.GET("/actions/:id", apiutil::Bound<getShellAction>(d));
  g.PUT("/actions/:id", apiutil::Bound<updateShellAction>(d));
  g.PATCH("/actions/:id", apiutil::Bound<patchShellAction>(d));
  g.DELETE("/actions/:id", apiutil::Bound<deleteShellAction>(d));
}

}  // namespace orvalis::shellactionsapi
