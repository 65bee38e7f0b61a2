// The SQL step check and the SQL dry run of the action editor: both work on
// what the request carries and store nothing.

#include "internal/execution/dry_run.h"
#include "internal/sqlsyntax/validate_sql.h"
#include "ovrestapi/actionsapi/internal.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "restframe/restresponse/restresponse.h"

namespace orvalis::actionsapi {

using restresponse::Code;
using restresponse::RestErrorRespond;
using restresponse::RestSuccess;

// A syntax problem is a result and not a request error: it answers 200 with ok false and one
// issue, while 400 is kept for bodies that cannot be read.
void validateActionStep(router::RequestContext& c, const deps&) {
  auto obj = router::ParseJsonBody(c.request());
  if (!obj) return RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
  std::string dialect, sql_text;
  std::optional<base::Json> variables;
  router::JsonBinder b(*obj);
  b.Field("dialect", dialect).Field("sqlText", sql_text).Object("variables", variables);
  if (!b.status()) return RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
  // Absent variables are passed as a null pointer. "SELECT {{ id }}" without a value for id
  // therefore yields an issue.
  auto verdict = sqlsyntax::ValidateSQL(dialect, sql_text, execution::DryRunVars(variables ? &*variables : nullptr));
  base::Json issues = base::Json::array();
  if (!verdict.ok) issues.push_back(base::Json{{"code", "sql.syntax"}, {"message", verdict.message}});
  RestSuccess(c, base::Json{{"issues", std::move(issues)}, {"ok", verdict.ok}});
}

void testAction(router::RequestContext& c, const deps& d) {
  auto obj = router::ParseJsonBody(c.request());
  if (!obj) return RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
  // Stays 0 when the body has no connectionId, and the lookup below then ends in "Connection not
  // found".
  std::int64_t connection_id = 0;
  std::string dialect;  // accepted, not used: the connection's driver decides
  std::optional<std::vector<actionStepPayload>> steps;
  std::optional<base::Json> variables;
  router::JsonBinder b(*obj);
  b.Field("connectionId", connection_id)
      .Field("dialect", dialect)
      .List("steps", steps, bindActionStep)
      .Object("variables", variables);
  // Binding problems are checked once, after the whole chain, and before the store is touched.
  if (!b.status()) return RestErrorRespond(c, Code::BadRequest, "Invalid JSON");

  const db::Query& q = *d.q;
  auto conn = q.DbConnection.Where(q.DbConnection.ID.Eq(connection_id)).First();
  if (!conn) return RestErrorRespond(c, Code::Internal, "Connection not found");
  std::vector<db::models::ActionStep> rows;
  if (steps) {
    rows.reserve(steps->size());
    // Unsaved steps have no action, hence id 0. With false, an expectation or capture of {}
    // becomes no rule.
    for (const auto& s : *steps) rows.push_back(actionStepRow(s, 0, false));
  }
  // Passing the request's context lets a client that disconnects cancel the running statement.
  auto run = execution::TestDatabaseAction(c.context(), rows, *conn,
                                           execution::DryRunVars(variables ? &*variables : nullptr));
  // Set when the run as a whole fails, for example when the session cannot open. A failing step is
  // reported inside the results with status 200.
  if (run.error) return RestErrorRespond(c, Code::Internal, "Test failed", *run.error);
  RestSuccess(c, execution::ToJson(run.results));
}

}  // namespace orvalis::actionsapi
