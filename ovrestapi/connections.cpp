// The database connection resource: list, read, create, edit, delete and
// duplicate, and the route table.

#include "ovrestapi/connections.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/secret/secret.h"
#include "internal/sqlrunner/redact.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "ovrestapi/connections_internal.h"
#include "ovrestapi/dsn.h"
#include "pkg/sqlutil/sqlutil.h"
#include "restframe/restresponse/restresponse.h"
#include "restframe/router/bind.h"

namespace orvalis::ovrestapi {

namespace {

using db::models::DbConnection;
using restresponse::Code;
using restresponse::RestErrorRespond;
using restresponse::RestSuccess;

// Serves the connection resource over HTTP: handlers decode or load a row, check it, write it
// through the query object and answer with a JSON map. Addresses are encrypted before they are
// stored, and storedDSN decrypts them where they are needed; answers carry a masked form. An edit
// passes through applyUpdate, which keeps a stored password from following the row to another
// target or agent. connectionsRouter resolves the dependencies once and shares them among the
// routes, including the two connection test handlers.
bool supportedEngine(std::string_view engine) {
  return engine == "postgres" || engine == "mysql" || engine == "sqlite" || engine == "oracle" ||
         engine == "snowflake" || engine == "sqlserver";
}

// The driver as stored: one of the six words the store accepts, SQL Server
// as "mssql".
std::string storedDriver(std::string_view driver) {
  std::string engine = sqlutil::NormalizeDriver(base::TrimSpace(driver));
  // The swap comes after normalizing because the checks in this code know the engine as
  // "sqlserver", while the store wants "mssql".
  return engine == "sqlserver" ? "mssql" : engine;
}

// Returns the text for the client, or nullopt when the payload is acceptable. On create, name and
// driver must be present; on update a missing field means "leave as it is", so only a field that
// was sent can be wrong.
std::optional<std::string> validatePayload(const dbConnPayload& p, bool update) {
  if (!update) {
    if (!p.name || base::TrimSpace(*p.name).empty()) return "name is required";
    // Only an empty driver is caught here. One made of blanks goes on to the engine check below,
    // where it is trimmed to nothing and refused as unsupported.
    if (!p.driver || p.driver->empty()) return "driver is required";
  } else {
    if (p.name && base::TrimSpace(*p.name).empty()) return "name cannot be empty";
    if (p.driver && p.driver->empty()) return "driver cannot be empty";
  }
  if (p.driver) {
    std::string engine = sqlutil::NormalizeDriver(base::TrimSpace(*p.driver));
    if (!supportedEngine(engine)) return "unsupported driver: " + engine;
  }
  return std::nullopt;
}

// The connection map and the plain address (empty when there is none or it
// cannot be decrypted).
std::pair<base::Json, std::string> responseForConnection(const DbConnection& row) {
  // A failed decryption becomes an empty address, so one unreadable row cannot make the whole list
  // fail.
  std::string dsn = storedDSN(row).value_or("");
  base::Json m = base::Json::object();
  m["id"] = apiutil::OptJson(row.ID);
  m["name"] = row.Name;
  m["driver"] = row.Driver;
  m["description"] = apiutil::OptJson(row.Description);
  // The column is a nullable integer: null and 0 both read as off.
  m["autoCheckEnabled"] = row.AutoCheckEnabled.value_or(0) != 0;
  m["autoCheckSeconds"] = apiutil::OptJson(row.AutoCheckIntervalSeconds);
  m["createdAt"] = apiutil::TimeJson(row.CreatedAt);
  m["updatedAt"] = apiutil::TimeJson(row.UpdatedAt);
  m["lastStatus"] = apiutil::OptJson(row.LastStatus);
  m["lastError"] = apiutil::OptJson(row.LastError);
  m["lastCheckedAt"] = apiutil::TimeJson(row.LastCheckedAt);
  m["agentUuid"] = apiutil::OptJson(row.AgentUUID);
  m["alertEmails"] = apiutil::OptJson(row.AlertEmails);
  m["alertPhones"] = apiutil::OptJson(row.AlertPhones);
  m["notifyOnFailure"] = apiutil::OptJson(row.NotifyOnFailure);
  m["enabled"] = apiutil::OptJson(row.Enabled);
  // Only the masked address enters the map. The plain one is returned beside it for
  // addDisplayFields, and must not be put into an answer.
  m["maskedDsn"] = maskDSN(dsn);
  return {std::move(m), std::move(dsn)};
}

// Adds the parts parsed from the plain address. A parsed key with the same name as one already in
// the map replaces it.
void addDisplayFields(base::Json& m, const DbConnection& row, const std::string& dsn) {
  base::Json fields = parseDSNBasic(row.Driver, dsn);
  for (auto& [key, value] : fields.items()) m[key] = value;
}

// The row by the path id, or an answer and nullopt.
std::optional<DbConnection> loadConnectionOrAnswer(router::RequestContext& c, const connectionsDeps& d,
                                                   Code not_found = Code::NotFound) {
  const db::Query& q = *d.q;
  auto row = q.DbConnection.Where(q.DbConnection.ID.Eq(apiutil::Atoi64(c.Param("id")))).First();
  if (row) return *row;
  if (apiutil::IsNotFound(row.error())) {
    // The caller chooses the code: deleteConnection passes Internal, while the other handlers keep
    // the NotFound default.
    RestErrorRespond(c, not_found, "Connection not found");
  } else {
    RestErrorRespond(c, Code::Internal, "Failed to load connection", row.error());
  }
  return std::nullopt;
}

// Null, empty and blank all become "", which stands for "no agent, run on the server". Comparing
// trimmed values keeps " a1 " and "a1" from looking like a change.
std::string trimmedAgent(const std::optional<std::string>& agent) {
  return agent ? std::string(base::TrimSpace(*agent)) : std::string();
}

void getAllConnections(router::RequestContext& c, const connectionsDeps& d) {
  const db::Query& q = *d.q;
  auto rows = q.DbConnection.Order(q.DbConnection.Name.Asc()).Find();
  if (!rows) return RestErrorRespond(c, Code::Internal, "Failed to list connections", rows.error());
  std::vector<std::string> ids;
  for (const auto& row : *rows) {
    // The ids are gathered first, so that agent names come from one lookup for the whole list
    // instead of one per row.
    if (row.AgentUUID) ids.push_back(*row.AgentUUID);
  }
  auto agents = ids.empty() ? std::map<std::string, apiutil::AgentInfo>{} : apiutil::LookupAgents(q, ids);
  base::Json list = base::Json::array();
  for (const auto& row : *rows) {
    auto [m, dsn] = responseForConnection(row);
    if (row.AgentUUID) {
      auto agent = agents.find(trimmedAgent(row.AgentUUID));
      // An agent that is unknown or has no name leaves "agentName" out; the connection is still
      // listed.
      if (agent != agents.end() && !agent->second.name.empty()) m["agentName"] = agent->second.name;
    }
    addDisplayFields(m, row, dsn);
    list.push_back(std::move(m));
  }
  RestSuccess(c, list);
}

void getConnection(router::RequestContext& c, const connectionsDeps& d) {
  auto row = loadConnectionOrAnswer(c, d);
  if (!row) return;
  auto [m, dsn] = responseForConnection(*row);
  if (row->AgentUUID) {
    const db::Query& q = *d.q;
    auto agent = q.Agent.Where(q.Agent.UUID.Eq(trimmedAgent(row->AgentUUID))).First();
    // The agent's name is an extra: if its row is missing or the lookup fails, the connection is
    // answered without it.
    if (agent) m["agentName"] = agent->Name;
  }
  addDisplayFields(m, *row, dsn);
  RestSuccess(c, m);
}

void createDbConnection(router::RequestContext& c, const connectionsDeps& d) {
  auto p = decodeDbConnPayload(c.request());
  if (!p) return RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
  // The dereferences of name and driver below depend on this check having passed.
  if (auto problem = validatePayload(*p, false)) return RestErrorRespond(c, Code::BadRequest, *problem);
  DbConnection row;
  row.Name = *p->name;
  row.Driver = storedDriver(*p->driver);
  // A missing address is accepted and handled like an empty one. An encryption failure ends the
  // request before anything is inserted.
  auto dsn = secret::Encrypt(p->dsn.value_or(""));
  if (!dsn) return RestErrorRespond(c, Code::Internal, "Failed to create connection", dsn.error());
  row.Dsn = *dsn;
  row.Description = p->description;
  row.AgentUUID = p->agent_uuid;
  row.AlertEmails = p->alert_emails;
  row.AlertPhones = p->alert_phones;
  row.NotifyOnFailure = p->notify_on_failure;
  row.AutoCheckEnabled = p->auto_check_enabled.value_or(false) ? 1 : 0;
  // Without a value the interval is 3600 seconds, one hour. It is stored even when automatic
  // checks are off.
  row.AutoCheckIntervalSeconds = p->auto_check_seconds.value_or(3600);
  row.Enabled = true;
  // One clock reading serves both columns, so a connection that was never edited has equal times.
  row.CreatedAt = row.UpdatedAt = d.Now();
  if (auto inserted = d.q->DbConnection.Create(row); !inserted) {
    return RestErrorRespond(c, Code::Internal, "Failed to create connection", inserted.error());
  }
  // Recorded only once the insert has succeeded. The text holds the name and driver, not the
  // address.
  apiutil::RecordActivity(c, "Created connection", fmt::format("{} ({})", row.Name, row.Driver));
  RestSuccess(c, responseForConnection(row).first);
}

// The changed columns of an update. False (and an answer written) when the
// body would take the stored password to another target.
bool applyUpdate(router::RequestContext& c, const dbConnPayload& p, DbConnection& row,
                 apiutil::ColumnUpdates& set) {
  set.Set("name", p.name, row.Name);
  if (p.driver) set.Set("driver", std::optional(storedDriver(*p.driver)), row.Driver);
  // Must be worked out before agent_uuid is set further down, since it compares the payload with
  // the agent the row had so far. An agent that is not sent is no change, nor is a blank one sent
  // for a row without an agent.
  const bool agent_changes = p.agent_uuid && trimmedAgent(p.agent_uuid) != trimmedAgent(row.AgentUUID);
  if (p.dsn || agent_changes) {
    // Unreadable ciphertext counts as no stored address: nothing to carry.
    std::string stored = storedDSN(row).value_or("");
    bool refused = p.dsn ? false : !sqlrunner::SecretsInDSN(stored).empty();
    std::string next;
    if (p.dsn) {
      // A password left out or masked in the new address can be filled in from the stored one, but
      // only for the same target and agent. refused_stored reports that the merge would have
      // needed the stored password elsewhere.
      auto merged = mergeDSNFor(row.Driver, *p.dsn, stored, !agent_changes);
      refused = merged.refused_stored;
      next = std::move(merged.dsn);
    }
    // Decided before anything is encrypted or written, so a refused edit leaves the stored row as
    // it was.
    if (refused) {
      RestErrorRespond(c, Code::BadRequest, "password must be given again for a new target");
      return false;
    }
    // A change of agent alone does not touch the address column, so its ciphertext stays as it is.
    if (p.dsn) {
      auto encrypted = secret::Encrypt(next);
      if (!encrypted) {
        RestErrorRespond(c, Code::Internal, "Failed to update connection", encrypted.error());
        return false;
      }
      set.Set("dsn", std::optional(*encrypted), row.Dsn);
    }
  }
  set.Set("description", p.description, row.Description);
  set.Set("agent_uuid", p.agent_uuid, row.AgentUUID);
  set.Set("alert_emails", p.alert_emails, row.AlertEmails);
  set.Set("alert_phones", p.alert_phones, row.AlertPhones);
  set.Set("notify_on_failure", p.notify_on_failure, row.NotifyOnFailure);
  set.Set("enabled", p.enabled, row.Enabled);
  // The payload has a boolean and the column an integer, so the value is converted first; a flag
  // that was not sent must not turn into 0.
  if (p.auto_check_enabled) {
    set.Set("auto_check_enabled", std::optional<std::int64_t>(*p.auto_check_enabled ? 1 : 0), row.AutoCheckEnabled);
  }
  set.Set("auto_check_interval_seconds", p.auto_check_seconds, row.AutoCheckIntervalSeconds);
  return true;
}

void updateConnection(router::RequestContext& c, const connectionsDeps& d) {
  auto p = decodeDbConnPayload(c.request());
  if (!p) return RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
  // The body is checked before the row is loaded, so a bad payload gets BadRequest even when the
  // id names no row.
  if (auto problem = validatePayload(*p, true)) return RestErrorRespond(c, Code::BadRequest, *problem);
  auto row = loadConnectionOrAnswer(c, d);
  if (!row) return;
  apiutil::ColumnUpdates set;
  // On false the answer has already been written, and a second one must not follow.
  if (!applyUpdate(c, *p, *row, set)) return;
  row->UpdatedAt = d.Now();
  // Put without a condition: updated_at moves even when the body names no field to change.
  set.Put("updated_at", row->UpdatedAt);
  const db::Query& q = *d.q;
  auto written = q.DbConnection.Where(q.DbConnection.ID.Eq(*row->ID)).Updates(set.columns());
  // An update that matches no row is no error to the database. Without this line the client would
  // be told that a connection which is gone had been saved.
  if (written && *written == 0) written = base::Fail(db::ErrRecordNotFound());  // deleted meanwhile
  if (!written) return RestErrorRespond(c, Code::Internal, "Failed to update connection", written.error());
  apiutil::RecordActivity(c, "Updated connection", row->Name);
  RestSuccess(c, responseForConnection(*row).first);
}

void deleteConnection(router::RequestContext& c, const connectionsDeps& d) {
  // The row is needed for its name in the activity entry, which is written after the row has been
  // deleted.
  auto row = loadConnectionOrAnswer(c, d, Code::Internal);
  if (!row) return;
  const std::int64_t id = *row->ID;
  // Counted and deleted in one transaction, so a job enabled in between
  // cannot slip through.
  enum class Outcome { kDeleted, kCountFailed, kInUse, kDeleteFailed } outcome = Outcome::kDeleted;
  // The returned status only says that the transaction failed. The lambda sets outcome through its
  // reference capture, so the code below can tell which step it was and pick the answer.
  auto done = d.q->Transaction([&](db::Query& tx) -> base::Status {
    // Only enabled jobs hold a connection back; one used by disabled jobs alone can be deleted.
    auto used = tx.Job.Where(tx.Job.ConnectionID.Eq(id), tx.Job.Enabled.Eq(true)).Count();
    if (!used) {
      outcome = Outcome::kCountFailed;
      return base::Fail(used.error());
    }
    if (*used > 0) {
      outcome = Outcome::kInUse;
      // Returning a failure ends the transaction without the delete. This text does not reach the
      // client, who gets the answer for kInUse.
      return base::Fail("in use");
    }
    if (auto deleted = tx.DbConnection.Where(tx.DbConnection.ID.Eq(id)).Delete(); !deleted) {
      outcome = Outcome::kDeleteFailed;
      return base::Fail(deleted.error());
    }
    return base::Ok();
  });
  if (!done) {
    switch (outcome) {
      case Outcome::kCountFailed:
        return RestErrorRespond(c, Code::Internal, "Failed to check connection usage", done.error());
      case Outcome::kInUse:
        return RestErrorRespond(c, Code::FailedPrecondition,
                                "Cannot delete connection: it is referenced by enabled scheduled jobs");
      // Also covers a transaction that fails outside the lambda's own steps, for example on
      // commit, when outcome still reads kDeleted.
      default:
        return RestErrorRespond(c, Code::Internal, "Failed to delete connection", done.error());
    }
  }
  apiutil::RecordActivity(c, "Deleted connection", row->Name);
  c.response().status = 204;
}

void duplicateConnection(router::RequestContext& c, const connectionsDeps& d) {
  auto source = loadConnectionOrAnswer(c, d);
  if (!source) return;
  // Everything not reset below is carried over, including the agent, the alert settings and the
  // encrypted address. The ciphertext is copied without being decrypted.
  DbConnection copy = *source;
  // The copy must not carry the source's id, or the insert would clash with the existing row.
  copy.ID.reset();
  copy.Name = "Copy Of " + source->Name;
  copy.CreatedAt = copy.UpdatedAt = d.Now();
  // The last result belongs to the source; the copy has not been tested yet and starts without
  // one.
  copy.LastStatus.reset();
  copy.LastError.reset();
  copy.LastCheckedAt.reset();
  if (auto inserted = d.q->DbConnection.Create(copy); !inserted) {
    return RestErrorRespond(c, Code::Internal, "Failed to duplicate connection", inserted.error());
  }
  apiutil::RecordActivity(c, "Duplicated connection", fmt::format("{} -> {}", source->Name, copy.Name));
  // The row's own form, but never its ciphertext: "dsn" is the masked copy.
  auto raw = db::models::ToJson(copy);
  // Replaces the ciphertext that ToJson took from the row. If it cannot be decrypted, the mask is
  // made from an empty address.
  raw["dsn"] = maskDSN(storedDSN(copy).value_or(""));
  RestSuccess(c, raw);
}

// Fills each dependency left unset with the server's own. The query object and the clock are kept
// as pointers, so those passed in by a caller must outlive the routes.
connectionsDeps resolveConnectionsEnv(const ConnectionsEnv& env) {
  connectionsDeps d{env.q != nullptr ? env.q : &db::Q, env.clock != nullptr ? env.clock : &base::SystemClock(),
                    env.sqlRunner};
  if (!d.sqlRunner) {
    d.sqlRunner = [](const std::string& agent) -> std::unique_ptr<sqlrunner::SQLRunner> {
      // The test is for an exactly empty id, so callers have to trim first; blanks would otherwise
      // select an AgentRunner.
      if (agent.empty()) return std::make_unique<sqlrunner::LocalRunner>();
      return std::make_unique<sqlrunner::AgentRunner>(agent);
    };
  }
  return d;
}

}  // namespace

// A field missing from the body stays nullopt. Updates rely on this to tell "not sent" from "sent
// empty".
base::Result<dbConnPayload> decodeDbConnPayload(const router::Request& request) {
  auto obj = router::ParseJsonBody(request);
  if (!obj) return base::Fail(obj.error());
  dbConnPayload p;
  router::JsonBinder b(*obj);
  b.Field("id", p.id)
      .Field("name", p.name)
      .Field("driver", p.driver)
      .Field("dsn", p.dsn)
      .Field("description", p.description)
      .Field("autoCheckEnabled", p.auto_check_enabled)
      .Field("autoCheckSeconds", p.auto_check_seconds)
      .Field("agentUuid", p.agent_uuid)
      .Field("alertEmails", p.alert_emails)
      .Field("alertPhones", p.alert_phones)
      .Field("notifyOnFailure", p.notify_on_failure)
      .Field("enabled", p.enabled);
  // The binder keeps its first problem to itself while the fields are bound, so one check after
  // the last field covers them all.
  if (!b.status()) return base::Fail(b.status().error());
  return p;
}

// No address is a success with an empty string, while an address that cannot be decrypted is an
// error. testConnection needs the difference to report the fault; the display code turns both into
// an empty address.
base::Result<std::string> storedDSN(const DbConnection& row) {
  if (!row.Dsn || row.Dsn->empty()) return std::string();
  return secret::Decrypt(*row.Dsn);
}

void connectionsRouter(router::Router& r, const ConnectionsEnv& env) {
  // The handlers share ownership of this one constant copy, so it stays alive after this function
  // returns.
  auto d = std::make_shared<const connectionsDeps>(resolveConnectionsEnv(env));
  r.GET("/connections", apiutil::Bound<getAllConnections>(d));
  r.POST("/connections", apiutil::Bound<createDbConnection>(d));
  r.GET("/connections/:id", apiutil::Bound<getConnection>(d));
  r.PUT("/connections/:id", apiutil::Bound<updateConnection>(d));
  r.DELETE("/connections/:id", apiutil::Bound<deleteConnection>(d));
  r.POST("/connections/:id/test", apiutil::Bound<testConnection>(d));
  r.POST("/connections/:id/duplicate", apiutil::Bound<duplicateConnection>(d));
  // Does not collide with an id route: no POST is registered for "/connections/:id" alone, and the
  // stored test has a further path segment.
  r.POST("/connections/test", apiutil::Bound<testConnectionFromDraft>(d));
}

}  // namespace orvalis::ovrestapi
