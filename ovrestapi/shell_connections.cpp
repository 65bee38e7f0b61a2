// The shell connection resource: its reads, its writes and the route table.

#include "ovrestapi/shell_connections.h"

#include <fmt/core.h>

#include "internal/base/text.h"
#include "internal/secret/secret.h"
#include "internal/sshutil/key_pair.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "ovrestapi/jobs_internal.h"
#include "ovrestapi/shell_connections_internal.h"
#include "restframe/restresponse/restresponse.h"
#include "restframe/router/bind.h"

namespace orvalis::ovrestapi {

using db::models::ShellConnection;
using restresponse::Code;
using restresponse::RestErrorRespond;
using restresponse::RestSuccess;

namespace {

bool blank(const std::optional<std::string>& s) { return !s || base::TrimSpace(*s).empty(); }

// One secret column: its key, its member of the row and of the body.
struct secretColumn {
  // The key serves as the JSON name, as the column name in updates and as the field name
  // clear-secret accepts, so all three have to stay the same word.
  const char* key;
  std::optional<std::string> ShellConnection::*row;
  std::optional<std::string> shellConnPayload::*body;
};
// Redaction, drafts, create, update and clear-secret all loop over this table, so an entry added
// here is covered by them. bindShellConnPayload lists its fields by hand and needs the new field
// as well.
constexpr secretColumn kSecrets[] = {
    {"ssh_password", &ShellConnection::SSHPassword, &shellConnPayload::ssh_password},
    {"ssh_private_key", &ShellConnection::SSHPrivateKey, &shellConnPayload::ssh_private_key},
    {"ssh_key_pass", &ShellConnection::SSHKeyPass, &shellConnPayload::ssh_key_pass},
    {"sudo_password", &ShellConnection::SudoPassword, &shellConnPayload::sudo_password},
};

// Set or not is all a reader learns: a non-empty value becomes the marker, while null and empty
// both become null. updateShellConnection takes the same marker back as a request to keep what is
// stored.
base::Json secretJson(const std::optional<std::string>& v) {
  return v && !v->empty() ? base::Json(std::string(kSecretMarker)) : base::Json(nullptr);
}

// A secret the caller sent is encrypted as the text it is: text that looks
// like ciphertext is never taken as such. Empty stays empty.
base::Result<std::optional<std::string>> encryptSent(const std::optional<std::string>& v) {
  if (!v || v->empty()) return v;
  auto enc = secret::Encrypt(*v);
  if (!enc) return base::Fail(enc.error());
  return std::optional<std::string>(std::move(*enc));
}

std::optional<std::string> normalizedOpt(const std::optional<std::string>& v) {
  if (!v) return v;
  return normalizedWord(*v);
}

// The row by the path id; the store's error when it cannot be read.
base::Result<ShellConnection> readRow(router::RequestContext& c, const shellConnDeps& d) {
  const db::Query& q = *d.q;
  return q.ShellConnection.Where(q.ShellConnection.ID.Eq(apiutil::Atoi64(c.Param("id")))).First();
}

}  // namespace

// Used for checking, storing and comparing words, so " SSH " and "ssh" are one mode. The result is
// copied into a string before the lower-cased temporary goes away.
std::string normalizedWord(std::string_view text) { return std::string(base::TrimSpace(base::ToLower(text))); }

// Parses the body and copies its fields into a payload. ParseJsonBody takes a request, so the text
// is wrapped in one. The binder keeps its status through the chain and it is checked once at the
// end, so one field of the wrong type fails the whole body, which create and update report as
// Invalid JSON.
base::Result<shellConnPayload> bindShellConnPayload(std::string_view body) {
  router::Request r;
  r.body = std::string(body);
  auto obj = router::ParseJsonBody(r);
  if (!obj) return base::Fail(obj.error());
  shellConnPayload p;
  router::JsonBinder b(*obj);
  b.Field("id", p.id)
      .Field("name", p.name)
      .Field("description", p.description)
      .Field("agent_uuid", p.agent_uuid)
      .Field("mode", p.mode)
      .Field("run_as_user", p.run_as_user)
      .Field("sudo", p.sudo)
      .Field("host", p.host)
      .Field("port", p.port)
      .Field("ssh_username", p.ssh_username)
      .Field("auth_method", p.auth_method)
      .Field("ssh_password", p.ssh_password)
      .Field("ssh_private_key", p.ssh_private_key)
      .Field("ssh_key_pass", p.ssh_key_pass)
      .Field("sudo_password", p.sudo_password)
      .Field("auto_check_enabled", p.auto_check_enabled)
      .Field("auto_check_interval_seconds", p.auto_check_interval_seconds)
      .Field("alert_emails", p.alert_emails)
      .Field("alert_phones", p.alert_phones)
      .Field("notify_on_failure", p.notify_on_failure)
      .Field("enabled", p.enabled);
  if (!b.status()) return base::Fail(b.status().error());
  return p;
}

// Returns the first problem found, or no value when the payload passes. A create needs name and
// mode; an update may leave them out but may not blank them. The ssh fields are checked only if
// the body itself names the mode ssh, so an update sending just {"mode":"ssh"} is refused for its
// missing host even when the stored row has one.
std::optional<std::string> validateShellConnPayload(const shellConnPayload& p, bool isUpdate) {
  if (isUpdate) {
    if (p.name && blank(p.name)) return "name cannot be empty";
    if (p.mode && blank(p.mode)) return "mode cannot be empty";
  } else {
    if (blank(p.name)) return "name is required";
    if (blank(p.mode)) return "mode is required";
  }
  if (!p.mode) return std::nullopt;
  std::string mode = normalizedWord(*p.mode);
  if (mode != "localhost" && mode != "ssh") return "mode must be 'localhost' or 'ssh'";
  if (mode != "ssh") return std::nullopt;
  if (blank(p.host)) return "host is required for ssh mode";
  if (!p.port || *p.port < 1) return "port is required for ssh mode";
  if (blank(p.ssh_username)) return "ssh_username is required for ssh mode";
  if (!p.auth_method) return "auth_method is required for ssh mode";
  std::string method = normalizedWord(*p.auth_method);
  if (method != "password" && method != "key") return "auth_method must be 'password' or 'key'";
  // An update may omit the secret, because the stored one is then kept; only a create has to bring
  // it.
  if (isUpdate) return std::nullopt;
  if (method == "password" && (!p.ssh_password || p.ssh_password->empty())) {
    return "ssh_password is required for password auth";
  }
  if (method == "key" && (!p.ssh_private_key || p.ssh_private_key->empty())) {
    return "ssh_private_key is required for key auth";
  }
  return std::nullopt;
}

// The form in which a row leaves the API. The secret columns go through secretJson, so neither
// their plain text nor their ciphertext is put in the answer; the other columns are shown as
// stored.
base::Json redactShellConn(const ShellConnection& row) {
  base::Json o = base::Json::object();
  o["id"] = row.ID.value_or(0);
  o["name"] = row.Name;
  o["description"] = OptJson(row.Description);
  o["agent_uuid"] = OptJson(row.AgentUUID);
  o["mode"] = row.Mode;
  o["run_as_user"] = OptJson(row.RunAsUser);
  o["sudo"] = OptJson(row.Sudo);
  o["host"] = OptJson(row.Host);
  o["port"] = OptJson(row.Port);
  o["ssh_username"] = OptJson(row.SSHUsername);
  o["auth_method"] = OptJson(row.AuthMethod);
  for (const auto& s : kSecrets) o[s.key] = secretJson(row.*s.row);
  o["auto_check_enabled"] = OptJson(row.AutoCheckEnabled);
  o["auto_check_interval_seconds"] = row.AutoCheckIntervalSeconds;
  o["alert_emails"] = OptJson(row.AlertEmails);
  o["alert_phones"] = OptJson(row.AlertPhones);
  o["notify_on_failure"] = OptJson(row.NotifyOnFailure);
  o["enabled"] = row.Enabled;
  o["createdAt"] = apiutil::TimeJson(row.CreatedAt);
  o["updatedAt"] = apiutil::TimeJson(row.UpdatedAt);
  o["lastStatus"] = OptJson(row.LastStatus);
  o["lastError"] = OptJson(row.LastError);
  o["lastCheckedAt"] = apiutil::TimeJson(row.LastCheckedAt);
  return o;
}

// Builds a row in memory without touching the store. The secrets are copied as they were sent,
// with no encryption, and a missing name or mode becomes an empty string instead of an error.
ShellConnection draftPayloadToShellConnection(const shellConnPayload& p, base::Time now) {
  ShellConnection c;
  c.Name = p.name.value_or("");
  c.Description = p.description;
  c.AgentUUID = p.agent_uuid;
  c.Mode = p.mode.value_or("");
  c.RunAsUser = p.run_as_user;
  c.Sudo = p.sudo.value_or(false);
  c.Host = p.host;
  c.Port = p.port;
  c.SSHUsername = p.ssh_username;
  c.AuthMethod = p.auth_method;
  for (const auto& s : kSecrets) c.*s.row = p.*s.body;
  c.UpdatedAt = now;
  return c;
}

// Decides whether two rows lead to the same place, on which keeping a stored secret depends. Agent
// and user are compared trimmed but case-sensitively, mode and host also in lower case. For a mode
// other than ssh, host, port and user do not count, so two localhost rows on the same agent are
// the same target.
bool sameShellTarget(const ShellConnection& a, const ShellConnection& b) {
  auto agent = [](const ShellConnection& c) { return std::string(base::TrimSpace(c.AgentUUID.value_or(""))); };
  if (agent(a) != agent(b) || normalizedWord(a.Mode) != normalizedWord(b.Mode)) return false;
  if (normalizedWord(a.Mode) != "ssh") return true;
  // A port that is missing or below 1 counts as 22, so adding an explicit 22 to a row without a
  // port is no change of target.
  auto port = [](const ShellConnection& c) { return c.Port && *c.Port >= 1 ? *c.Port : 22; };
  auto user = [](const ShellConnection& c) { return std::string(base::TrimSpace(c.SSHUsername.value_or(""))); };
  return normalizedWord(a.Host.value_or("")) == normalizedWord(b.Host.value_or("")) && port(a) == port(b) &&
         user(a) == user(b);
}

void listShellConnections(router::RequestContext& c, const shellConnDeps& d) {
  const db::Query& q = *d.q;
  auto rows = q.ShellConnection.Order(q.ShellConnection.Name.Asc()).Find();
  if (!rows) return RestErrorRespond(c, Code::Internal, "Failed to list shell connections", rows.error());
  std::vector<std::string> ids;
  for (const auto& row : *rows) {
    if (row.AgentUUID) ids.push_back(*row.AgentUUID);
  }
  auto agents = apiutil::LookupAgents(q, ids);
  base::Json out = base::Json::array();
  for (const auto& row : *rows) {
    base::Json o = redactShellConn(row);
    if (auto it = agents.find(std::string(base::TrimSpace(row.AgentUUID.value_or("")))); it != agents.end()) {
      if (!it->second.name.empty()) o["agent_name"] = it->second.name;
      if (!it->second.os.empty()) o["agent_os"] = it->second.os;
    }
    out.push_back(std::move(o));
  }
  RestSuccess(c, out);
}

void getShellConnection(router::RequestContext& c, const shellConnDeps& d) {
  auto row = readRow(c, d);
  if (!row) {
    if (apiutil::IsNotFound(row.error())) return RestErrorRespond(c, Code::Internal, "Shell connection not found");
    return RestErrorRespond(c, Code::Internal, "Failed to load shell connection", row.error());
  }
  base::Json o = redactShellConn(*row);
  if (row->AgentUUID) {
    std::string id(base::TrimSpace(*row->AgentUUID));
    auto agents = apiutil::LookupAgents(*d.q, {id});
    if (auto it = agents.find(id); it != agents.end()) {
      o["agent_name"] = it->second.name;
      if (it->second.has_os) o["agent_os"] = it->second.os;
    }
  }
  RestSuccess(c, o);
}

// Binds, validates, encrypts and then inserts, so nothing is written if an earlier step fails.
// Validation has already refused a missing name or mode, which is why both are dereferenced below
// without a check.
void createShellConnection(router::RequestContext& c, const shellConnDeps& d) {
  auto p = bindShellConnPayload(c.request().body);
  if (!p) return RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
  if (auto problem = validateShellConnPayload(*p, false)) return RestErrorRespond(c, Code::BadRequest, *problem);

  ShellConnection row;
  row.Name = *p->name;
  row.Description = p->description;
  row.AgentUUID = p->agent_uuid;
  // Stored as the store's rules spell them, so "SSH" that passed the check
  // is kept as ssh rather than refused by the store.
  row.Mode = normalizedWord(*p->mode);
  row.RunAsUser = p->run_as_user;
  row.Sudo = p->sudo.value_or(false);
  row.Host = p->host;
  row.Port = p->port;
  row.SSHUsername = p->ssh_username;
  row.AuthMethod = normalizedOpt(p->auth_method);
  for (const auto& s : kSecrets) {
    auto enc = encryptSent(*p.*s.body);
    if (!enc) return RestErrorRespond(c, Code::Internal, "Failed to create shell connection", enc.error());
    row.*s.row = std::move(*enc);
  }
  row.AutoCheckEnabled = p->auto_check_enabled.value_or(false) ? 1 : 0;
  // Zero and negative intervals become 300, while 1 and above is kept as sent.
  row.AutoCheckIntervalSeconds = p->auto_check_interval_seconds < 1 ? 300 : p->auto_check_interval_seconds;
  row.AlertEmails = p->alert_emails;
  row.AlertPhones = p->alert_phones;
  row.NotifyOnFailure = p->notify_on_failure;
  // A new connection starts enabled, whatever the body says in enabled.
  row.Enabled = true;
  row.CreatedAt = d.Now();
  row.UpdatedAt = row.CreatedAt;

  if (auto created = d.q->ShellConnection.Create(row); !created) {
    return RestErrorRespond(c, Code::Internal, "Failed to create shell connection", created.error());
  }
  apiutil::RecordActivity(c, "Created shell connection", fmt::format("{} ({})", row.Name, row.Mode));
  RestSuccess(c, base::Json{{"id", *row.ID}});
}

// Merges the body into a copy of the stored row and collects the changed columns alongside. The
// copy is needed to compare the old and new target before the secrets are handled; the column list
// is what gets written.
void updateShellConnection(router::RequestContext& c, const shellConnDeps& d) {
  auto p = bindShellConnPayload(c.request().body);
  if (!p) return RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
  if (auto problem = validateShellConnPayload(*p, true)) return RestErrorRespond(c, Code::BadRequest, *problem);
  auto stored = readRow(c, d);
  if (!stored) return RestErrorRespond(c, Code::Internal, "Shell connection not found");

  // Only the columns the body gives are written, so a test outcome written
  // meanwhile stays and a row deleted meanwhile is not created again.
  ShellConnection row = *stored;
  db::ColumnMap columns;
  // Assigns first and binds the field afterwards, so the bound value has the type of the row's
  // member. A column missing from the list keeps its stored value.
  auto set = [&columns](const char* column, auto& field, const auto& value) {
    field = value;
    columns.emplace_back(column, db::Bind(field));
  };
  if (p->name) set("name", row.Name, *p->name);
  if (p->description) set("description", row.Description, p->description);
  if (p->agent_uuid) set("agent_uuid", row.AgentUUID, p->agent_uuid);
  if (p->mode) set("mode", row.Mode, normalizedWord(*p->mode));
  if (p->run_as_user) set("run_as_user", row.RunAsUser, p->run_as_user);
  if (p->sudo) set("sudo", row.Sudo, p->sudo);
  if (p->host) set("host", row.Host, p->host);
  if (p->port) set("port", row.Port, p->port);
  if (p->ssh_username) set("ssh_username", row.SSHUsername, p->ssh_username);
  if (p->auth_method) set("auth_method", row.AuthMethod, normalizedOpt(p->auth_method));
  if (p->alert_emails) set("alert_emails", row.AlertEmails, p->alert_emails);
  if (p->alert_phones) set("alert_phones", row.AlertPhones, p->alert_phones);
  if (p->notify_on_failure) set("notify_on_failure", row.NotifyOnFailure, p->notify_on_failure);
  if (p->enabled) set("enabled", row.Enabled, *p->enabled);
  if (p->auto_check_enabled) {
    set("auto_check_enabled", row.AutoCheckEnabled, std::optional<std::int64_t>(*p->auto_check_enabled ? 1 : 0));
  }
  // Zero or less means no change here, unlike in create, where it becomes 300.
  if (p->auto_check_interval_seconds > 0) {
    set("auto_check_interval_seconds", row.AutoCheckIntervalSeconds, p->auto_check_interval_seconds);
  }

  // Has to stand after the target columns are merged, or it would compare the stored row with an
  // unchanged copy. For example, moving host from db1 to db2 while sending the marker for a stored
  // ssh_password is refused with "ssh_password must be given again for a new target", whereas
  // changing DB1 to db1 goes through.
  const bool retarget = !sameShellTarget(*stored, row);
  for (const auto& s : kSecrets) {
    const auto& sent = *p.*s.body;
    if (!sent || *sent == kSecretMarker) {
      // A kept secret may not follow the connection to another place.
      const auto& kept = *stored.*s.row;
      if (retarget && kept && !kept->empty()) {
        return RestErrorRespond(c, Code::BadRequest, fmt::format("{} must be given again for a new target", s.key));
      }
      continue;
    }
    // Reached only with a value that is not the marker. An empty string passes encryptSent
    // unchanged and so empties the column, which is also accepted on a change of target.
    auto enc = encryptSent(sent);
    if (!enc) return RestErrorRespond(c, Code::Internal, "Failed to update shell connection", enc.error());
    set(s.key, row.*s.row, *enc);
  }
  row.UpdatedAt = d.Now();
  columns.emplace_back("updated_at", db::Bind(row.UpdatedAt));

  const db::Query& q = *d.q;
  auto written = q.ShellConnection.Where(q.ShellConnection.ID.Eq(*stored->ID)).Updates(columns);
  // An update that matches no row comes back as a count of zero and not as an error. The row was
  // there when it was read above, so it has gone since, and the count is turned into a failure to
  // keep the answer from claiming success.
  if (written && *written == 0) written = base::Fail(db::ErrRecordNotFound());
  if (!written) return RestErrorRespond(c, Code::Internal, "Failed to update shell connection", written.error());
  apiutil::RecordActivity(c, "Updated shell connection", row.Name);
  c.response().status = 204;
}

// Deletes a row unless an enabled job refers to it; disabled jobs do not hold it back.
void deleteShellConnection(router::RequestContext& c, const shellConnDeps& d) {
  auto stored = readRow(c, d);
  if (!stored) {
    if (apiutil::IsNotFound(stored.error())) return RestErrorRespond(c, Code::Internal, "Shell connection not found");
    return RestErrorRespond(c, Code::Internal, "Failed to load connection", stored.error());
  }
  const std::int64_t id = *stored->ID;
  // The usage check and the delete in one transaction: a job enabled in
  // between cannot be left pointing at nothing.
  enum { kDeleted, kCountFailed, kInUse, kDeleteFailed } outcome = kDeleted;
  std::optional<base::Error> failure;
  // The callback can hand back only a status, so outcome records which step failed for the switch
  // below. With one enabled job the count is 1, outcome becomes kInUse and the delete is not
  // reached.
  auto done = d.q->Transaction([&](db::Query& tx) -> base::Status {
    auto used = tx.Job.Where(tx.Job.ShellConnectionID.Eq(id), tx.Job.Enabled.Eq(true)).Count();
    if (!used) {
      outcome = kCountFailed;
      return base::Fail(used.error());
    }
    if (*used > 0) {
      outcome = kInUse;
      return base::Fail(base::Error("in use"));
    }
    if (auto deleted = tx.ShellConnection.Where(tx.ShellConnection.ID.Eq(id)).Delete(); !deleted) {
      outcome = kDeleteFailed;
      return base::Fail(deleted.error());
    }
    return base::Ok();
  });
  if (!done) {
    failure = done.error();
    switch (outcome) {
      case kCountFailed:
        return RestErrorRespond(c, Code::Internal, "Failed to check usage", *failure);
      case kInUse:
        return RestErrorRespond(c, Code::FailedPrecondition,
                                "Cannot delete connection: it is referenced by enabled jobs");
      // Covers a failed delete and also a transaction that fails outside the callback, where
      // outcome is still kDeleted.
      default:
        return RestErrorRespond(c, Code::Internal, "Failed to delete shell connection", *failure);
    }
  }
  apiutil::RecordActivity(c, "Deleted shell connection", stored->Name);
  c.response().status = 204;
}

void duplicateShellConnection(router::RequestContext& c, const shellConnDeps& d) {
  auto stored = readRow(c, d);
  if (!stored) {
    if (apiutil::IsNotFound(stored.error())) return RestErrorRespond(c, Code::NotFound, "Shell connection not found");
    return RestErrorRespond(c, Code::Internal, "Failed to load shell connection", stored.error());
  }
  ShellConnection copy = *stored;  // the secrets keep their ciphertext
  // The copy must not carry the original's id into Create, as it is to become a row of its own.
  copy.ID.reset();
  copy.Name = "Copy Of " + stored->Name;
  copy.CreatedAt = d.Now();
  copy.UpdatedAt = copy.CreatedAt;
  copy.LastStatus.reset();
  copy.LastError.reset();
  copy.LastCheckedAt.reset();
  if (auto created = d.q->ShellConnection.Create(copy); !created) {
    return RestErrorRespond(c, Code::Internal, "Failed to duplicate shell connection", created.error());
  }
  apiutil::RecordActivity(c, "Duplicated shell connection", fmt::format("{} -> {}", stored->Name, copy.Name));
  RestSuccess(c, redactShellConn(copy));
}

// Checks the body, then the row, then the field name, so an unknown id answers not found even when
// the field name is wrong too.
void clearShellConnectionSecret(router::RequestContext& c, const shellConnDeps& d) {
  router::Request r;
  r.body = c.request().body;
  auto obj = router::ParseJsonBody(r);
  std::string field;
  if (!obj) return RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
  if (router::JsonBinder b(*obj); !b.Field("field", field).status()) {
    return RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
  }
  auto stored = readRow(c, d);
  if (!stored) return RestErrorRespond(c, Code::NotFound, "Shell connection not found");
  const secretColumn* column = nullptr;
  for (const auto& s : kSecrets) {
    if (field == s.key) column = &s;
  }
  if (column == nullptr) return RestErrorRespond(c, Code::BadRequest, "Invalid field to clear");
  const db::Query& q = *d.q;
  // Writes null to the chosen column and renews updated_at, leaving the other secrets alone. The
  // column name comes from the table entry and not from the request, so the secret columns are the
  // only ones a caller can clear.
  auto written = q.ShellConnection.Where(q.ShellConnection.ID.Eq(*stored->ID))
                     .Updates(db::ColumnMap{{column->key, db::Bind(std::optional<std::string>())},
                                            {"updated_at", db::Bind(d.Now())}});
  if (written && *written == 0) written = base::Fail(db::ErrRecordNotFound());
  if (!written) return RestErrorRespond(c, Code::Internal, "Failed to clear secret", written.error());
  c.response().status = 204;
}

// Makes a key pair and returns both halves in the answer. Nothing is stored here, so the caller
// has to keep the private key or send it in a later create or update.
void generateKeyPair(router::RequestContext& c, const shellConnDeps&) {
  // A missing or unreadable body asks for the default form.
  std::string format;
  router::Request r;
  r.body = c.request().body;
  if (auto obj = router::ParseJsonBody(r); obj) {
    std::string sent;
    // Bound into sent first, so a format of the wrong type leaves format empty and does not fail
    // the request.
    if (router::JsonBinder(*obj).Field("format", sent).status()) format = sent;
  }
  auto pair = sshutil::GenerateED25519KeyPair(format);
  if (!pair) return RestErrorRespond(c, Code::Internal, "Failed to generate key pair", pair.error());
  RestSuccess(c, base::Json{{"privateKey", pair->PrivateKey}, {"publicKey", pair->PublicKey}});
}

namespace {

}  // namespace

// Registers the routes with one shared set of dependencies. The shared pointer is handed to each
// bound handler, so the set can outlive this function. A null query or clock in env falls back to
// db::Q or the system clock, which lets a caller such as a test bring its own.
void shellConnectionsRouter(router::Router& r, const ShellConnectionsEnv& env) {
  auto d = std::make_shared<const shellConnDeps>(
      shellConnDeps{env.q != nullptr ? env.q : &db::Q, env.clock != nullptr ? env.clock : &base::SystemClock()});
  r.GET("/shell/connections", apiutil::Bound<listShellConnections>(d));
  r.POST("/shell/connections", apiutil::Bound<createShellConnection>(d));
  r.GET("/shell/connections/:id", apiutil::Bound<getShellConnection>(d));
  r.PUT("/shell/connections/:id", apiutil::Bound<updateShellConnection>(d));
  r.DELETE("/shell/connections/:id", apiutil::Bound<deleteShellConnection>(d));
  r.POST("/shell/connections/:id/test", apiutil::Bound<testShellConnection>(d));
  r.POST("/shell/connections/:id/duplicate", apiutil::Bound<duplicateShellConnection>(d));
  r.POST("/shell/connections/:id/clear-secret", apiutil::Bound<clearShellConnectionSecret>(d));
  r.POST("/shell/connections/test", apiutil::Bound<testShellConnectionFromDraft>(d));
  r.POST("/shell/connections/generate-keypair", apiutil::Bound<generateKeyPair>(d));
}

}  // namespace orvalis::ovrestapi
