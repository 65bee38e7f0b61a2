// The agents' own routes on the agent port: repair of their registration
// from what their token asserts, and unregistration.

#include <fmt/core.h>

#include "internal/base/text.h"
#include "ovrestapi/agentsapi/internal.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "restframe/restresponse/restresponse.h"
#include "restframe/router/bind.h"

namespace orvalis::agentsapi {

namespace {

using base::Json;
using restresponse::Code;

using detail::Refuse;

// The verified claims the token check stored, or null after answering.
const Json* agentClaims(router::RequestContext& c) {
  // The null test must come before is_object(), which dereferences the pointer. Both failures end
  // in the same Internal answer, so a caller that gets a pointer may look up keys without checking
  // its shape.
  const auto* claims = c.Value<Json>("agent_claims");
  if (claims == nullptr || !claims->is_object()) {
    Refuse(c, Code::Internal, "invalid agent claims");
    return nullptr;
  }
  return claims;
}

std::string Details(const std::string& name, const std::string& uuid) {
  return fmt::format("Agent: {} ({})", name, uuid);
}

// Claims, body and identity are checked in that order, and each refusal returns before the update,
// so a refused repair leaves the row as it was.
void agentSelfRepair(router::RequestContext& c, const AgentsEnv& env) {
  const Json* claims = agentClaims(c);
  if (claims == nullptr) return;
  // An empty body is no JSON either; "{}" is.
  auto body = router::ParseJsonBody(c.request());
  // Stays unset for {} and for {"metadata": null}, and the stored metadata is then kept.
  // {"metadata": "x"} fails the bind and answers 400.
  std::optional<Json> metadata;
  if (!body || !router::BindObjectField(*body, "metadata", metadata)) return Refuse(c, Code::BadRequest, "invalid json");

  // TextClaim trims: the claim " u-1 " finds the row "u-1", and a name of two blanks counts as
  // empty below.
  auto claim = [claims](const char* key) { return detail::TextClaim(*claims, key); };
  const std::string uuid = claim("uuid"), name = claim("name");
  if (uuid.empty() || name.empty()) return Refuse(c, Code::BadRequest, "invalid claims: name/uuid required");

  // Every asserted fact is written, a missing one as the empty text; the
  // key and the approval stay as the administrator left them.
  db::ColumnMap columns{{"name", db::Bind(name)},
                        {"status", db::Bind(std::string("active"))},
                        {"last_seen_at", db::Bind(detail::Now(env))}};
  // Pairs of column and claim key. The first element names std::pair, which fixes the type for the
  // bare braces after it.
  for (auto [column, key] : {std::pair{"version", "version"}, {"running_user", "runningUser"}, {"os", "os"},
                             {"arch", "arch"}, {"os_version", "osVersion"}, {"os_type", "osType"}}) {
    // A token without an os claim therefore turns a stored "windows" into "".
    columns.emplace_back(column, db::Bind(claim(key)));
  }
  // Unlike the claims, an empty address is left out, so the last known one stays.
  if (std::string ip(base::TrimSpace(apiutil::ClientIP(c))); !ip.empty()) {
    columns.emplace_back("last_seen_ip", db::Bind(ip));
  }
  // The stored metadata is replaced, not merged: {"new": 1} over {"kept": true} leaves {"new": 1}.
  if (metadata) columns.emplace_back("metadata_json", db::Bind(db::models::Json(std::move(*metadata))));

  const auto& q = detail::Q(env);
  if (auto updated = q.Agent.Where(q.Agent.UUID.Eq(uuid)).Updates(columns); !updated) {
    detail::AgentsLog("self-repair").Error("agent self repair: update", {{"id", uuid}, {"error", updated.error()}});
    return Refuse(c, Code::Internal, "database error");
  }
  // The 0 is recorded where the administrators' routes record the signed-in user's ID.
  apiutil::RecordActivityFor(c, 0, "Agent repaired registration", Details(name, uuid));
  c.response().status = 204;
}

// Needs the uuid alone; the name claim serves just the activity text and may be empty.
void agentSelfUnregister(router::RequestContext& c, const AgentsEnv& env) {
  const Json* claims = agentClaims(c);
  if (claims == nullptr) return;
  const std::string uuid = detail::TextClaim(*claims, "uuid"), name = detail::TextClaim(*claims, "name");
  if (uuid.empty()) return Refuse(c, Code::BadRequest, "invalid claims: uuid required");

  const auto& q = detail::Q(env);
  // The row stays, with its key and approval. The changed status makes the token check answer 401
  // to later calls.
  auto updated = q.Agent.Where(q.Agent.UUID.Eq(uuid))
                     .Updates(db::ColumnMap{{"status", db::Bind(std::string("unregistered"))},
                                            {"last_seen_at", db::Bind(detail::Now(env))}});
  if (!updated) {
    detail::AgentsLog("self-unregister")
        .Error("agent self unregister: update", {{"id", uuid}, {"error", updated.error()}});
    return Refuse(c, Code::Internal, "database error");
  }
  // The socket goes without the disconnect hook: the agent left on purpose.
  auto& registry = detail::Registry(env);
  // Read before Unregister, after which Get finds nothing and the event would report the agent as
  // offline.
  const bool was_online = registry.Get(uuid) != nullptr;
  registry.Unregister(uuid);
  detail::BroadcastAdmin(env, "agent_deleted",
                         Json{{"uuid", uuid}, {"wasOnline", was_online}, {"self", true}, {"status", "unregistered"}});
  apiutil::RecordActivityFor(c, 0, "Agent unregistered itself", Details(name, uuid));
  c.response().status = 204;
}

}  // namespace

// The lambdas capture env by value, so each handler has its own copy after this call returns.
void agentSelfRouter(router::Router& r, AgentsEnv env) {
  // The guard runs first: a call on another port gets its empty 404, not the token check's 401.
  const router::HandlerFunc guard = allowOnlyAgentPort(env), auth = AgentAuthMiddleware(env);
  r.POST("/agent/self/repair", {guard, auth, [env](router::RequestContext& c) { agentSelfRepair(c, env); }});
  r.POST("/agent/self/unregister", {guard, auth, [env](router::RequestContext& c) { agentSelfUnregister(c, env); }});
}

}  // namespace orvalis::agentsapi
