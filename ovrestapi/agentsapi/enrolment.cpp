/*
 * Lets an agent ask to be enrolled and an administrator decide. The begin handler stores a pending
 * request with the agent's public key and returns an id; the agent polls the status route with
 * that id until approve or deny has changed the row. Approval also creates or refreshes the agent
 * row, whose key later connections are checked against. The two anonymous handlers test for the
 * agent port themselves, and begin is rate limited as well. No timer here expires a request: its
 * age is compared when someone polls or approves.
 */
#include <fmt/core.h>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "ovrestapi/agentsapi/internal.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "restframe/restresponse/restresponse.h"
#include "restframe/router/bind.h"

namespace orvalis::agentsapi {

namespace detail {

// Keeps a sliding window per address: the queue holds the times of admitted requests, oldest
// first, and a request passes while fewer than limit_ remain. Refused requests are not recorded,
// so retrying does not prolong the wait. With a limit of 3 and a window of 60 s, for example,
// admissions at 0, 10 and 20 s refuse a request at 30 s and also one at exactly 60 s; just after
// that the first has aged out and one more passes.
bool rateLimiter::allow(const std::string& address, base::Time now) {
  std::lock_guard lock(mu_);
  sweep(now);
  // Taken after the sweep, because the sweep may erase this very entry and would leave the
  // reference dangling.
  auto& times = admitted_[address];
  while (!times.empty() && now - times.front() > window_) times.pop_front();
  if (times.size() >= limit_) return false;
  times.push_back(now);
  return true;
}

std::size_t rateLimiter::addresses() {
  std::lock_guard lock(mu_);
  return admitted_.size();
}

// Call it with mu_ held, as allow does; it takes no lock itself. It drops addresses whose newest
// admission has left the window, so the map does not keep each address ever seen. It scans at most
// once per window, which spares most requests the walk through the whole map.
void rateLimiter::sweep(base::Time now) {
  if (now - last_sweep_ < window_) return;
  last_sweep_ = now;
  std::erase_if(admitted_, [&](const auto& entry) {
    // The empty test has to come first, since back() on an empty queue is undefined.
    return entry.second.empty() || now - entry.second.back() > window_;
  });
}

}  // namespace detail

namespace {

using restresponse::Code;
using restresponse::RestErrorRespond;

// Both expiry checks use a strict greater-than, so a request made at 12:00:00 can still be
// approved at exactly 12:05:00.
constexpr auto kRequestLifetime = std::chrono::seconds(300);

log::Logger Log(std::string_view op) { return log::Logger().With({{"component", "agents"}, {"op", op}}); }

// Abort keeps later handlers in the chain from running. The result is void so that a handler can
// answer and leave in one return statement.
void Fail(router::RequestContext& c, Code code, std::string_view message) {
  RestErrorRespond(c, code, message);
  c.Abort();
}

void Broadcast(const AgentsEnv& env, const std::string& event, const base::Json& payload) {
  if (env.broadcastAdmin) env.broadcastAdmin(event, payload);
}

struct RegisterBody {
  std::string name, uuid, version, publicKey;
  std::optional<base::Json> metadata;
};

// The first field that does not bind ends the reading. The caller answers each failure here with
// the same "invalid json", so the exact error does not reach the client.
base::Result<RegisterBody> ReadRegisterBody(const router::Request& req) {
  auto body = router::ParseJsonBody(req);
  if (!body) return base::Fail(body.error());
  RegisterBody b;
  for (auto [name, field] : {std::pair{"name", &b.name}, {"uuid", &b.uuid}, {"version", &b.version},
                             {"publicKey", &b.publicKey}}) {
    if (auto st = router::BindField(*body, name, *field); !st) return base::Fail(st.error());
  }
  if (auto st = router::BindObjectField(*body, "metadata", b.metadata); !st) return base::Fail(st.error());
  return b;
}

// A host fact counts only when the metadata holds it as a text.
std::optional<std::string> MetaText(const std::optional<base::Json>& metadata, const char* key) {
  if (!metadata) return std::nullopt;
  auto it = metadata->find(key);
  if (it == metadata->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void agentsRegisterBegin(router::RequestContext& c, const AgentsEnv& env, detail::rateLimiter& limiter) {
  if (!isAgentPort(c, env)) return Fail(c, Code::PermissionDenied, "Agent registration only allowed on the Agent Port");
  // An unset switch counts as enabled; just an explicit false refuses.
  if (auto enabled = detail::Settings(env).AgentEnabled; enabled && !*enabled) {
    return Fail(c, Code::PermissionDenied, "agent connections are disabled");
  }
  const std::string ip = apiutil::ClientIP(c);
  // The limiter runs before the body is parsed, so malformed requests use up the allowance too,
  // and a refused client costs no parsing.
  if (!limiter.allow(ip, detail::Now(env))) return Fail(c, Code::TooManyRequests, "too many requests");
  auto body = ReadRegisterBody(c.request());
  if (!body) return Fail(c, Code::BadRequest, "invalid json");
  // Trimming comes before the checks, so a name of blanks counts as missing and the key is decoded
  // without stray spaces. The version may stay empty.
  for (auto* field : {&body->name, &body->uuid, &body->publicKey, &body->version}) {
    *field = std::string(base::TrimSpace(*field));
  }
  if (body->name.empty() || body->uuid.empty() || body->publicKey.empty()) {
    return Fail(c, Code::BadRequest, "name, uuid, and publicKey are required");
  }
  // Only a 32-byte Ed25519 key can ever pass the token check.
  auto key = base::Base64Decode(body->publicKey);
  if (!key || key->size() != 32) return Fail(c, Code::BadRequest, "invalid publicKey encoding");

  db::models::AgentRegistrationRequest row;
  row.RequestID = agentmux::NewUUID();
  const base::Time now = detail::Now(env);
  row.CreatedAt = now;
  row.ExpiresAt = now + kRequestLifetime;
  row.UUID = body->uuid;
  row.Name = body->name;
  row.PublicKey = body->publicKey;
  row.Version = body->version;
  // A fact missing from the metadata stays unset in the request row, unlike the version, which is
  // stored even when empty.
  row.Os = MetaText(body->metadata, "os");
  row.Arch = MetaText(body->metadata, "arch");
  row.OsVersion = MetaText(body->metadata, "os_version");
  row.OsType = MetaText(body->metadata, "os_type");
  row.RunningUser = MetaText(body->metadata, "user");
  row.IP = ip;
  if (body->metadata) row.MetadataJSON = *body->metadata;
  row.Status = "pending";
  if (auto created = detail::Q(env).AgentRegistrationRequest.Create(row); !created) {
    Log("register-begin").Error("agent register-begin: db create", {{"error", created.error()}});
    return Fail(c, Code::Internal, "database error");
  }
  // Announced after the row is stored, so an administrator who acts on the event at once can find
  // the request.
  Broadcast(env, "agent_registration",
            base::Json{{"requestId", row.RequestID},
                       {"uuid", row.UUID},
                       {"name", row.Name},
                       {"ip", ip},
                       {"metadata", body->metadata ? *body->metadata : base::Json(nullptr)},
                       {"expiresAt", apiutil::TimeJson(row.ExpiresAt)}});
  restresponse::RestSuccess(c, base::Json{{"requestId", row.RequestID}, {"pollAfterMs", 1000}});
}

void agentsRegisterStatus(router::RequestContext& c, const AgentsEnv& env) {
  if (!isAgentPort(c, env)) {
    return Fail(c, Code::PermissionDenied, "Agent registration status only allowed on the Agent Port");
  }
  const std::string id(c.Param("requestId"));
  if (base::TrimSpace(id).empty()) return Fail(c, Code::BadRequest, "missing requestId");
  const auto& q = detail::Q(env);
  auto row = q.AgentRegistrationRequest.Where(q.AgentRegistrationRequest.RequestID.Eq(id)).First();
  // A lookup that yields no row is answered as a success with "expired", so a polling agent needs
  // no separate case for an unknown id.
  if (!row) return restresponse::RestSuccess(c, base::Json{{"status", "expired"}});
  std::string status = base::ToLower(row->Status);
  // The lapse is also written to the row, but the result of that write is ignored: the answer does
  // not depend on it, and a later poll would compare the times again.
  if (status == "pending" && detail::Now(env) > row->ExpiresAt) {
    (void)q.AgentRegistrationRequest.Where(q.AgentRegistrationRequest.RequestID.Eq(id))
        .Updates(db::ColumnMap{{"status", db::Bind(std::string("expired"))}});
    status = "expired";
  }
  restresponse::RestSuccess(c, base::Json{{"status", status}});
}

// The request row, or an answer already given.
std::optional<db::models::AgentRegistrationRequest> PendingLookup(router::RequestContext& c, const AgentsEnv& env,
                                                                  const std::string& id) {
  if (base::TrimSpace(id).empty()) {
    Fail(c, Code::BadRequest, "missing requestId");
    return std::nullopt;
  }
  const auto& q = detail::Q(env);
  // Finds the row whatever its status or age; agentsApprove checks both itself.
  auto row = q.AgentRegistrationRequest.Where(q.AgentRegistrationRequest.RequestID.Eq(id)).First();
  if (!row) {
    Fail(c, Code::NotFound, "request not found");
    return std::nullopt;
  }
  return std::move(*row);
}

std::string Details(const db::models::AgentRegistrationRequest& r) {
  return fmt::format("Agent: {} ({})", r.Name, r.UUID);
}

// Creates or refreshes the agent row and marks the request approved, as
// one transaction: an approved agent must never keep polling "pending".
base::Status ApproveInStore(const db::Query& q, const db::models::AgentRegistrationRequest& r, std::int64_t admin,
                            base::Time now) {
  return q.Transaction([&](db::Query& tx) -> base::Status {
    // Each statement in this block goes through tx. One sent through q would run outside the
    // transaction and would stay in place after a rollback.
    auto existing = tx.Agent.Where(tx.Agent.UUID.Eq(r.UUID)).First();
    // The uuid decides: an agent that enrols again keeps its row and gets the new name, key and
    // facts, while an unknown uuid gets a new row.
    if (existing) {
      // On an existing row a missing fact is written as an empty string, so no value from an
      // earlier enrolment lingers. The create branch copies the optional as it is.
      auto text = [](const std::optional<std::string>& v) { return db::Bind(v.value_or("")); };
      db::ColumnMap columns{{"name", db::Bind(r.Name)},
                            {"public_key", db::Bind(r.PublicKey)},
                            {"version", text(r.Version)},
                            {"os", text(r.Os)},
                            {"arch", text(r.Arch)},
                            {"os_version", text(r.OsVersion)},
                            {"os_type", text(r.OsType)},
                            {"status", db::Bind(std::string("active"))},
                            {"approved_by_user_id", db::Bind(admin)},
                            {"approved_at", db::Bind(now)},
                            {"metadata_json", db::Bind(r.MetadataJSON)}};
      if (auto updated = tx.Agent.Where(tx.Agent.UUID.Eq(r.UUID)).Updates(columns); !updated) {
        // Logged here because the step that failed is known here; agentsApprove turns a failure
        // into a general "database error".
        Log("approve").Error("approve: update agent", {{"error", updated.error()}});
        return base::Fail(updated.error());
      }
    } else {
      db::models::Agent a;
      a.UUID = r.UUID;
      a.Name = r.Name;
      a.PublicKey = r.PublicKey;
      a.Status = "active";
      a.Version = r.Version;
      a.Os = r.Os;
      a.Arch = r.Arch;
      a.OsVersion = r.OsVersion;
      a.OsType = r.OsType;
      a.RunningUser = r.RunningUser;
      a.ApprovedByUserID = admin;
      a.ApprovedAt = now;
      a.MetadataJSON = r.MetadataJSON;
      if (auto created = tx.Agent.Create(a); !created) {
        Log("approve").Error("approve: create agent", {{"error", created.error()}});
        return base::Fail(created.error());
      }
    }
    auto marked = tx.AgentRegistrationRequest.Where(tx.AgentRegistrationRequest.RequestID.Eq(r.RequestID))
                      .Updates(db::ColumnMap{{"status", db::Bind(std::string("approved"))},
                                             {"approved_by_user_id", db::Bind(admin)},
                                             {"approved_at", db::Bind(now)},
                                             {"consumed_at", db::Bind(now)}});
    if (!marked) {
      Log("approve").Error("approve: update request", {{"error", marked.error()}});
      return base::Fail(marked.error());
    }
    return base::Ok();
  });
}

void agentsApprove(router::RequestContext& c, const AgentsEnv& env) {
  const std::string id(c.Param("requestId"));
  auto r = PendingLookup(c, env, id);
  if (!r) return;
  // Read once, so the time that passes the expiry check is also the time stored as approved_at.
  const base::Time now = detail::Now(env);
  if (now > r->ExpiresAt || base::ToLower(r->Status) != "pending") {
    return Fail(c, Code::BadRequest, "request is not pending or has expired");
  }
  if (!ApproveInStore(detail::Q(env), *r, apiutil::CurrentUserID(c), now)) {
    return Fail(c, Code::Internal, "database error");
  }
  // The event and the activity row follow the finished transaction, so neither reports an approval
  // that was not stored.
  Broadcast(env, "agent_registration_approved", base::Json{{"requestId", id}, {"uuid", r->UUID}, {"name", r->Name}});
  apiutil::RecordActivity(c, "Approved agent", Details(*r));
  c.response().status = 204;
}

void agentsDeny(router::RequestContext& c, const AgentsEnv& env) {
  const std::string id(c.Param("requestId"));
  auto r = PendingLookup(c, env, id);
  if (!r) return;
  const auto& q = detail::Q(env);
  // A denial uses the same two columns as an approval, so approved_by_user_id and approved_at also
  // record who denied and when. The status tells the two apart.
  auto marked = q.AgentRegistrationRequest.Where(q.AgentRegistrationRequest.RequestID.Eq(id))
                    .Updates(db::ColumnMap{{"status", db::Bind(std::string("denied"))},
                                           {"approved_by_user_id", db::Bind(apiutil::CurrentUserID(c))},
                                           {"approved_at", db::Bind(detail::Now(env))}});
  if (!marked) {
    Log("deny").Error("deny: update request", {{"error", marked.error()}});
    return Fail(c, Code::Internal, "database error");
  }
  Broadcast(env, "agent_registration_denied", base::Json{{"requestId", id}, {"uuid", r->UUID}, {"name", r->Name}});
  apiutil::RecordActivity(c, "Denied agent", Details(*r));
  c.response().status = 204;
}

}  // namespace

void agentsAnonymousRouter(router::Router& r, AgentsEnv env) {
  // Made once per router and shared by pointer, so copies of the handler count against the same
  // window. A limiter made inside the handler would start empty on each request.
  auto limiter = std::make_shared<detail::rateLimiter>();
  r.POST("/agent/register", {[env, limiter](router::RequestContext& c) { agentsRegisterBegin(c, env, *limiter); }});
  r.GET("/agent/register/status/:requestId", {[env](router::RequestContext& c) { agentsRegisterStatus(c, env); }});
}

void agentsAdminRouter(router::Router& r, const router::HandlerFunc& admin, AgentsEnv env) {
  detail::agentAdministrationRoutes(r, admin, env);
  // The admin handler stands first in both chains, since the decision handlers make no access
  // check of their own.
  r.POST("/agents/requests/:requestId/approve", {admin, [env](router::RequestContext& c) { agentsApprove(c, env); }});
  r.POST("/agents/requests/:requestId/deny", {admin, [env](router::RequestContext& c) { agentsDeny(c, env); }});
}

}  // namespace orvalis::agentsapi
