// Tests of database connections: "SELECT 1" within 5 seconds, from the
// server or through the connection's agent, for a stored connection (the
// outcome recorded on its row) or for the editor's unsaved settings.

#include <chrono>

#include "internal/base/text.h"
#include "internal/sqlrunner/redact.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "ovrestapi/connections_internal.h"
#include "ovrestapi/dsn.h"
#include "pkg/sqlutil/sqlutil.h"
#include "restframe/restresponse/restresponse.h"

namespace orvalis::ovrestapi {

namespace {

using restresponse::Code;
using restresponse::RestErrorRespond;
using restresponse::RestSuccess;

constexpr std::chrono::seconds kTestLimit{5};

struct testOutcome {
  bool ok = false;
  std::string message;
};

std::string trimmed(const std::optional<std::string>& s) {
  return s ? std::string(base::TrimSpace(*s)) : std::string();
}

testOutcome testConnectionViaRunner(const router::RequestContext& c, const connectionsDeps& d,
                                    std::string_view driver, const std::string& dsn,
                                    const std::optional<std::string>& agent) {
  auto runner = d.sqlRunner(trimmed(agent));
  std::string engine = sqlutil::NormalizeDriver(base::TrimSpace(driver));
  if (engine != "postgres" && engine != "mysql" && engine != "sqlite" && engine != "oracle" &&
      engine != "snowflake" && engine != "sqlserver") {
    return {false, "driver " + engine + " not supported yet"};
  }
  // SQLite would otherwise open a throw-away database and report success.
  if (base::TrimSpace(dsn).empty()) return {false, "empty DSN"};
  auto [ctx, cancel] = base::WithTimeout(c.context(), kTestLimit);
  auto result = runner->Query(ctx, engine, dsn, "SELECT 1", {}, 1);
  if (!result.error) return {true, "connection ok"};
  std::string message = result.error->message();
  if (base::ToLower(message).find("agent not connected") != std::string::npos) return {false, "agent not connected"};
  // Client libraries may echo the address they were given.
  return {false, sqlrunner::RedactText(std::move(message), sqlrunner::SecretsInDSN(dsn))};
}

void answer(router::RequestContext& c, const testOutcome& outcome) {
  RestSuccess(c, base::Json{{"ok", outcome.ok}, {"message", outcome.message}});
}

}  // namespace

void testConnection(router::RequestContext& c, const connectionsDeps& d) {
  const db::Query& q = *d.q;
  const std::int64_t id = apiutil::Atoi64(c.Param("id"));
  auto row = q.DbConnection.Where(q.DbConnection.ID.Eq(id)).First();
  if (!row) {
    if (apiutil::IsNotFound(row.error())) return RestErrorRespond(c, Code::NotFound, "Connection not found");
    return RestErrorRespond(c, Code::Internal, "Failed to load connection", row.error());
  }
  testOutcome outcome;
  if (auto dsn = storedDSN(*row); !dsn) {
    // Never tried with an empty address in its place: that hides the fault.
    outcome = {false, "cannot decrypt the stored address: " + dsn.error().message()};
  } else {
    outcome = testConnectionViaRunner(c, d, row->Driver, *dsn, row->AgentUUID);
  }
  auto message = outcome.ok ? std::nullopt : std::optional(outcome.message);
  (void)q.DbConnection.Where(q.DbConnection.ID.Eq(id)).Updates(apiutil::OutcomeColumns(outcome.ok, message, d.Now()));
  answer(c, outcome);
}

void testConnectionFromDraft(router::RequestContext& c, const connectionsDeps& d) {
  auto p = decodeDbConnPayload(c.request());
  if (!p) return RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
  std::string dsn = p->dsn.value_or("");
  if (p->id && *p->id > 0) {
    const db::Query& q = *d.q;
    auto row = q.DbConnection.Where(q.DbConnection.ID.Eq(*p->id)).First();
    auto stored = row ? storedDSN(*row) : base::Result<std::string>(std::string());
    if (stored && !stored->empty()) {
      // The stored password goes only to the stored target, through the
      // stored agent.
      dsn = mergeDSNFor(p->driver.value_or(""), dsn, *stored, trimmed(p->agent_uuid) == trimmed(row->AgentUUID))
                .dsn;
    }
  }
  answer(c, testConnectionViaRunner(c, d, p->driver.value_or(""), dsn, p->agent_uuid));
}

}  // namespace orvalis::ovrestapi
