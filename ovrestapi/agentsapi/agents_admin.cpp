// The administrators' agent routes: the list with online state and offered
// update, one agent in full, update, restart and delete.

#include <fmt/core.h>

#include <set>

#include "internal/base/text.h"
#include "internal/updater/releases.h"
#include "ovrestapi/agentsapi/internal.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "restframe/restresponse/restresponse.h"

namespace orvalis::agentsapi {

namespace {

using base::Json;
using restresponse::Code;

// A row seen this recently counts as online even without a live socket.
constexpr auto kOnlineWindow = std::chrono::seconds(120);

// An environment with its own Releases wins over the shared default; the tests use this to fetch
// from a loopback server.
updater::Releases& Releases(const AgentsEnv& env) {
  return env.releases != nullptr ? *env.releases : updater::DefaultReleases();
}

using detail::Refuse;

// The trimmed :uuid, or empty after answering "missing uuid".
std::string UuidParam(router::RequestContext& c) {
  std::string uuid(base::TrimSpace(c.Param("uuid")));
  if (uuid.empty()) Refuse(c, Code::BadRequest, "missing uuid");
  return uuid;
}

// Accepts the word "true" in any case and nothing else: preview=TRUE is set, while preview=1 or an
// absent parameter is not.
bool QueryFlag(const router::RequestContext& c, std::string_view name) {
  auto v = c.request().Query(name);
  return v && base::ToLower(*v) == "true";
}

// An absent column becomes JSON null, not an empty text; the version is the exception and is sent
// as "".
Json TextOrNull(const std::optional<std::string>& v) { return apiutil::OptJson(v); }

Json ListItem(const db::models::Agent& a, bool online, const std::string& offered) {
  const std::string version = a.Version.value_or("");
  return Json{{"uuid", a.UUID},
              {"name", a.Name},
              {"version", version},
              {"os", TextOrNull(a.Os)},
              {"arch", TextOrNull(a.Arch)},
              {"osVersion", TextOrNull(a.OsVersion)},
              {"osType", TextOrNull(a.OsType)},
              {"runningUser", TextOrNull(a.RunningUser)},
              {"updateAvailable", !offered.empty() && offered != version ? offered : std::string()},
              {"status", a.Status},
              {"online", online},
              {"lastSeenAt", apiutil::TimeJson(a.LastSeenAt)},
              {"lastSeenIp", TextOrNull(a.LastSeenIP)}};
}

// Shows the stored row alone. Unlike a list item it has no online state, but it adds the public
// key, the approval and the metadata.
Json FullAgent(const db::models::Agent& a) {
  return Json{{"uuid", a.UUID},
              {"name", a.Name},
              {"status", a.Status},
              {"version", a.Version.value_or("")},
              {"os", TextOrNull(a.Os)},
              {"arch", TextOrNull(a.Arch)},
              {"osVersion", TextOrNull(a.OsVersion)},
              {"osType", TextOrNull(a.OsType)},
              {"runningUser", TextOrNull(a.RunningUser)},
              {"publicKey", TextOrNull(a.PublicKey)},
              {"lastSeenIp", TextOrNull(a.LastSeenIP)},
              {"approvedBy", apiutil::OptJson(a.ApprovedByUserID)},
              {"approvedAt", apiutil::TimeJson(a.ApprovedAt)},
              {"lastSeenAt", apiutil::TimeJson(a.LastSeenAt)},
              {"metadataJson", a.MetadataJSON ? Json(*a.MetadataJSON) : Json(nullptr)}};
}

void listAgents(router::RequestContext& c, const AgentsEnv& env) {
  // The freshness rule is the updater's: one shared check when none is
  // known or the last one began over five minutes ago; its failure is ignored.
  auto manifest = Releases(env).EnsureFresh();
  // Without a known release this stays empty, which makes updateAvailable empty for each agent;
  // the list itself still succeeds.
  const std::string offered = manifest ? manifest->agent.version : std::string();

  const auto& q = detail::Q(env);
  // Only the listed columns: the key, approval and metadata are not decoded.
  auto rows = q.Agent
                  .Select({q.Agent.UUID, q.Agent.Name, q.Agent.Status, q.Agent.Version, q.Agent.Os, q.Agent.Arch,
                           q.Agent.OsVersion, q.Agent.OsType, q.Agent.RunningUser, q.Agent.LastSeenAt,
                           q.Agent.LastSeenIP})
                  .Order(q.Agent.Name.Asc())
                  .Find();
  // The store's own error text goes out in the details here, where the delete route answers a
  // plain "database error" and logs the cause.
  if (!rows) return Refuse(c, Code::Internal, "Failed to list agents", {Json(rows.error().message())});
  // The live agents are read once and put in a set, so each row needs one lookup instead of a call
  // to the registry.
  const auto live_list = detail::Registry(env).List();
  const std::set<std::string, std::less<>> live(live_list.begin(), live_list.end());
  // One time for the whole list, so rows seen at the same moment get the same online state.
  const base::Time now = detail::Now(env);

  Json items = Json::array();
  for (const auto& a : *rows) {
    // The window includes its end: 120 s ago is online, 121 s is offline. A live socket counts
    // whatever the row's status or time says. LastSeenAt is tested before it is dereferenced, so
    // an agent never seen and not connected is offline.
    const bool online = live.contains(a.UUID) || (a.LastSeenAt && now - *a.LastSeenAt <= kOnlineWindow);
    items.push_back(ListItem(a, online, offered));
  }
  restresponse::RestSuccess(c, items);
}

void getAgent(router::RequestContext& c, const AgentsEnv& env) {
  const std::string uuid = UuidParam(c);
  if (uuid.empty()) return;
  const auto& q = detail::Q(env);
  auto row = q.Agent.Where(q.Agent.UUID.Eq(uuid)).First();
  if (!row) return Refuse(c, Code::NotFound, "agent not found");
  restresponse::RestSuccess(c, FullAgent(*row));
}

// Sends one command and waits for any reply, at most the env's limit and
// never past the request; answers the failure or {"status": done}.
void SendCommand(router::RequestContext& c, const AgentsEnv& env, agentmux::Conn& conn, std::string_view type,
                 const base::OrderedJson& payload, std::string_view failure, std::string_view done) {
  // The new context derives from the request's, so whichever ends first stops the wait.
  auto [ctx, cancel] = base::WithTimeout(c.context(), env.agent_reply_limit);
  auto reply = conn.Request(ctx, type, payload);
  // Releases the timed context as soon as the wait is over, on success and on failure alike.
  cancel();
  if (!reply) return Refuse(c, Code::Internal, failure, {Json(reply.error().message())});
  // The reply's type is not examined: even "sql.error" counts as delivered. Success therefore
  // means that the agent answered, not that it carried the command out.
  restresponse::RestSuccess(c, Json{{"status", done}});
}

// Empty when no user is stored in the request; the result is used just for the log.
std::string AdminEmail(const router::RequestContext& c) {
  const auto* user = apiutil::CurrentUser(c);
  return user != nullptr ? user->Email : std::string();
}

// The release is checked before the connection, so with neither present the answer is 400 "no
// update available", not 404.
void agentsUpdate(router::RequestContext& c, const AgentsEnv& env) {
  const std::string uuid = UuidParam(c);
  if (uuid.empty()) return;
  // No check is started here: only a release already known is offered.
  auto manifest = Releases(env).AvailableVersion();
  if (!manifest) return Refuse(c, Code::BadRequest, "no update available");
  auto conn = detail::Registry(env).Get(uuid);
  if (!conn) return Refuse(c, Code::NotFound, "agent not online");
  // Refers into manifest, which must stay in scope until the command has been sent.
  const std::string& version = manifest->agent.version;
  // Logged and recorded before the send, so a failed send leaves both.
  detail::AgentsLog("update").Info("Agent update initiated via UI",
                                   {{"agentUuid", uuid}, {"version", version}, {"user", AdminEmail(c)}});
  apiutil::RecordActivity(c, "Agent Update Initiated", fmt::format("Updated agent {} to version {}", uuid, version));
  // The agent's present version is not compared, so an agent already on the offered version is
  // sent the command too.
  SendCommand(c, env, *conn, "agent.update", base::OrderedJson{{"version", version}},
              "failed to send update command to agent", "update initiated");
}

// Same steps as the update without the release check, so a restart works even when no release is
// known. The command carries a null payload.
void agentsRestart(router::RequestContext& c, const AgentsEnv& env) {
  const std::string uuid = UuidParam(c);
  if (uuid.empty()) return;
  auto conn = detail::Registry(env).Get(uuid);
  if (!conn) return Refuse(c, Code::NotFound, "agent not online");
  detail::AgentsLog("restart").Info("Agent restart initiated via UI", {{"agentUuid", uuid}, {"user", AdminEmail(c)}});
  apiutil::RecordActivity(c, "Agent Restart Initiated", fmt::format("Restarted agent {}", uuid));
  SendCommand(c, env, *conn, "agent.restart", base::OrderedJson(nullptr), "failed to send restart command to agent",
              "restart initiated");
}

// The connections of one kind bound to the agent, as connRef objects.
template <typename Table>
base::Status CollectBound(const Table& t, const std::string& uuid, const char* type, Json& out) {
  // Needs a table with ID, Name and AgentUUID. Rows are appended to out in ID order, so the order
  // of the caller's calls decides the order of the kinds.
  auto rows = t.Select({t.ID, t.Name}).Where(t.AgentUUID.Eq(uuid)).Order(t.ID.Asc()).Find();
  if (!rows) return base::Fail(rows.error());
  for (const auto& row : *rows) out.push_back(Json{{"id", row.ID.value_or(0)}, {"name", row.Name}, {"type", type}});
  return base::Ok();
}

// Every bound connection: database, then shell, then web-task. A failed
// read fails the whole: a partial list would let a delete strand bindings.
base::Result<Json> BoundConnections(const db::Query& q, const std::string& uuid) {
  // Made an array at once, so an agent without bindings yields an empty list, which the callers
  // test with empty() and size().
  Json refs = Json::array();
  if (auto st = CollectBound(q.DbConnection, uuid, "database", refs); !st) return base::Fail(st.error());
  if (auto st = CollectBound(q.ShellConnection, uuid, "shell", refs); !st) return base::Fail(st.error());
  if (auto st = CollectBound(q.WebtaskConnection, uuid, "webtask", refs); !st) return base::Fail(st.error());
  return refs;
}

// The empty optional is bound as a null, which clears the column. The result is the number of rows
// changed and feeds removedMappings.
template <typename Table>
base::Result<std::int64_t> Unbind(const Table& t, const std::string& uuid) {
  return t.Where(t.AgentUUID.Eq(uuid)).Updates(db::ColumnMap{{"agent_uuid", db::Bind(std::optional<std::string>())}});
}

// Filled beside the returned status, which by itself cannot tell a refusal over bindings from a
// store failure.
struct DeleteOutcome {
  std::int64_t removed = 0;
  std::optional<Json> in_use;  // set when bindings refused the delete
};

// Unbinding and the row delete in one transaction. The bindings are read
// inside it, so one added after the caller's look is never left pointing
// at a deleted agent.
base::Status DeleteInStore(const db::Query& q, const std::string& uuid, bool remove_mappings, DeleteOutcome& out) {
  // A failed status returned from the body rolls the whole transaction back, the unbinding
  // included. Reads and writes in here must go through tx, not q, to belong to it.
  return q.Transaction([&](db::Query& tx) -> base::Status {
    // Clears whatever the caller passed in, so the outcome describes this run of the body alone.
    out = {};
    if (remove_mappings) {
      // The braces run all three updates, in this order, before the loop looks at the first
      // result. With two databases and one shell bound, removed becomes 2 + 1 + 0 = 3.
      for (auto unbound : {Unbind(tx.DbConnection, uuid), Unbind(tx.ShellConnection, uuid),
                           Unbind(tx.WebtaskConnection, uuid)}) {
        if (!unbound) return base::Fail(unbound.error());
        out.removed += *unbound;
      }
    } else {
      auto bound = BoundConnections(tx, uuid);
      if (!bound) return base::Fail(bound.error());
      if (!bound->empty()) {
        // Set before failing: the failure stops the delete, and in_use tells the caller to answer
        // 400 with the list instead of 500.
        out.in_use = std::move(*bound);
        return base::Fail("agent is in use by connections");
      }
    }
    // Reached just when nothing is bound any more, either because it was unbound above or because
    // the read found nothing.
    auto deleted = tx.Agent.Where(tx.Agent.UUID.Eq(uuid)).Delete();
    if (!deleted) return base::Fail(deleted.error());
    return base::Ok();
  });
}

// The row is read before the delete, both for the 404 and because its name is needed for the
// activity record afterwards. The store is changed first, then the agent is told, the socket
// dropped, and the event and activity sent.
void agentsDelete(router::RequestContext& c, const AgentsEnv& env) {
  const std::string uuid = UuidParam(c);
  if (uuid.empty()) return;
  const auto& q = detail::Q(env);
  auto agent = q.Agent.Where(q.Agent.UUID.Eq(uuid)).First();
  if (!agent) return Refuse(c, Code::NotFound, "agent not found");
  const auto log = detail::AgentsLog("delete");

  // Tested before the delete, so preview=true with removeMappings=true still changes nothing.
  if (QueryFlag(c, "preview")) {
    auto bound = BoundConnections(q, uuid);
    if (!bound) {
      log.Error("agent delete: read bound connections", {{"id", uuid}, {"error", bound.error()}});
      return Refuse(c, Code::Internal, "database error");
    }
    const auto count = static_cast<std::int64_t>(bound->size());
    // With nothing bound, connections is null and not an empty array.
    return restresponse::RestSuccess(
        c, Json{{"agentUuid", uuid}, {"inUseCount", count}, {"connections", count > 0 ? *bound : Json(nullptr)}});
  }

  DeleteOutcome outcome;
  if (auto st = DeleteInStore(q, uuid, QueryFlag(c, "removeMappings"), outcome); !st) {
    if (outcome.in_use) {
      return Refuse(c, Code::BadRequest, "agent is in use by connections",
                  {Json{{"connections", std::move(*outcome.in_use)}}});
    }
    log.Error("agent delete: tx", {{"id", uuid}, {"error", st.error()}});
    return Refuse(c, Code::Internal, "database error");
  }

  // Reached once the transaction has succeeded, so an agent is not told of a delete that was
  // refused or rolled back, and keeps its socket in those cases.
  auto& registry = detail::Registry(env);
  const bool was_online = registry.Get(uuid) != nullptr;
  bool acked = false;
  if (was_online) {
    // Waits for the agent at most delete_ack_limit, and the administrator's answer waits with it.
    auto told = registry.NotifyAgentDeleted(uuid, "deleted via admin", env.delete_ack_limit);
    acked = told.acknowledged;
    // told.error is a status that is true on success, so the negation is the failure. A wrong
    // reply type leaves acked false without this warning; a timeout leaves it false with it.
    if (!told.error) {
      log.Warn("agent delete notify: ack timeout or error", {{"id", uuid}, {"error", told.error.error()}});
    }
    // The socket is dropped whether or not the agent acknowledged, since its row is already gone.
    registry.Unregister(uuid);
  }
  detail::BroadcastAdmin(env, "agent_deleted", Json{{"uuid", uuid}, {"wasOnline", was_online}, {"acked", acked}});
  apiutil::RecordActivity(c, "Deleted agent", fmt::format("Agent: {} ({})", agent->Name, uuid));
  restresponse::RestSuccess(c, Json{{"acked", acked},
                                    {"agentUuid", uuid},
                                    {"deleted", true},
                                    {"removedMappings", outcome.removed},
                                    {"wasOnline", was_online}});
}

}  // namespace

namespace detail {

void agentAdministrationRoutes(router::Router& r, const router::HandlerFunc& admin, const AgentsEnv& env) {
  // Both lambdas capture by value: the returned handler is called long after this function's
  // reference to env has ended.
  auto bind = [env](void (*handler)(router::RequestContext&, const AgentsEnv&)) {
    return [env, handler](router::RequestContext& c) { handler(c, env); };
  };
  r.GET("/agents", {bind(listAgents)});
  r.GET("/agents/:uuid", {bind(getAgent)});
  // admin stands before the handler and refuses first. The two GET routes have no such check here
  // and also answer users who are not administrators.
  r.DELETE("/agents/:uuid", {admin, bind(agentsDelete)});
  r.POST("/agents/:uuid/update", {admin, bind(agentsUpdate)});
  r.POST("/agents/:uuid/restart", {admin, bind(agentsRestart)});
}

}  // namespace detail

}  // namespace orvalis::agentsapi
