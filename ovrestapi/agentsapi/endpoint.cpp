/*
 * Accepts an agent's WebSocket on /agent/connect and hands it to the connection registry. A
 * request passes the port check and the token check, then agentWSConnect reads the claims,
 * upgrades the socket, registers it wrapped in a FrameTransport and writes the host facts to the
 * agent row. From then on the registry drives the connection: a pong runs the callback made by
 * PongRefresh, and the two hooks set in agentWSRouter write activity rows and raise alerts. The
 * updates here select the row by uuid and create nothing, so enrolment has to come first.
 */
#include <fmt/core.h>

#include "internal/agentmux/transport.h"
#include "internal/agentmux/ws_conn.h"
#include "ovrestapi/agentsapi/internal.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "restframe/restresponse/restresponse.h"

namespace orvalis::agentsapi {

namespace detail {

// An unset last_ makes the first pong due. A refused call leaves last_ alone, so the interval runs
// from the last accepted pong and steady pongs cannot push it forward: after a write at 0 s, pongs
// at 10 and 20 s are refused and one at exactly 30 s passes.
bool PongThrottle::Due(base::Time now) {
  if (last_ && now - *last_ < kPongWriteInterval) return false;
  last_ = now;
  return true;
}

}  // namespace detail

namespace {

using restresponse::Code;
using End = router::WebSocket::End;

log::Logger Log(std::string_view op) { return log::Logger().With({{"component", "agent-ws"}, {"op", op}}); }

// The frame's upgraded socket as the registry's transport.
class FrameTransport final : public agentmux::Transport {
 public:
  explicit FrameTransport(std::shared_ptr<router::WebSocket> ws) : ws_(std::move(ws)) {}

  void Start(Handlers h) override {
    // Three handlers pass through unchanged. on_closed is wrapped because the socket ends with its
    // own End value, while the registry expects a CloseReason.
    ws_->Start({std::move(h.on_message), std::move(h.on_ping), std::move(h.on_pong),
                [closed = std::move(h.on_closed)](End end) {
                  if (closed) closed(Reason(end));
                }});
  }
  void SendText(std::string message, Duration limit, std::function<void(bool)> done) override {
    ws_->SendText(std::move(message), limit, std::move(done));
  }
  void SendPing(Duration limit, std::function<void(bool)> done) override { ws_->SendPing(limit, std::move(done)); }
  void SetReadLimit(std::size_t bytes) override { ws_->SetReadLimit(bytes); }
  void SetReadDeadline(Duration after) override { ws_->SetReadDeadline(after); }
  void After(Duration delay, std::function<void()> fn) override { ws_->After(delay, std::move(fn)); }
  void Close() override { ws_->Close(); }

 private:
  static agentmux::CloseReason Reason(End end) {
    // There is no default label, so a compiler that checks enum switches can point out a new End
    // value. Until it is mapped, such a value would be reported as kPeer by the return below.
    switch (end) {
      case End::kLocal: return agentmux::CloseReason::kLocal;
      case End::kDeadline: return agentmux::CloseReason::kDeadline;
      case End::kTooBig: return agentmux::CloseReason::kTooBig;
      case End::kWriteFailed: return agentmux::CloseReason::kWriteFailed;
      case End::kPeer: break;
    }
    return agentmux::CloseReason::kPeer;
  }

  std::shared_ptr<router::WebSocket> ws_;
};

std::string Details(const std::string& uuid, const std::string& name) { return fmt::format("Agent: {} ({})", name, uuid); }

void OnConnect(const AgentsEnv& env, const std::string& uuid, const std::string& name) {
  if (env.systemActivity) env.systemActivity("Agent connected", Details(uuid, name));
}

void OnDisconnect(const AgentsEnv& env, const std::string& uuid, const std::string& name) {
  if (env.systemActivity) env.systemActivity("Agent disconnected", Details(uuid, name));
  auto alert = detail::Settings(env).AlertOnAgentLost;
  // An unset setting counts as off: the notification needs an explicit true as well as a notify
  // callback. The activity row above is written in either case.
  if (alert && *alert && env.notify) {
    env.notify("system", "error", "Agent disconnected", base::Json{{"agent_id", uuid}, {"agent_name", name}});
  }
}

// The store work of a pong: at most one write per 30 s per connection, on
// the registry's pool so a slow store never delays the keep-alive.
std::function<void()> PongRefresh(const AgentsEnv& env, const std::string& uuid, const std::string& ip) {
  auto throttle = std::make_shared<detail::PongThrottle>();
  // The captures are copies because this runs long after the connect handler has returned. The
  // throttle is held by pointer, so copies of the callback still share one interval.
  return [env, uuid, ip, throttle] {
    const base::Time now = detail::Now(env);
    if (!throttle->Due(now)) return;
    // The time of the pong travels with the job, so the row gets that time even when the pool runs
    // the job late.
    detail::Registry(env).Post([env, uuid, ip, now] {
      db::ColumnMap columns{{"last_seen_at", db::Bind(now)}};
      // Without a client address the column is left out, which keeps the address stored earlier.
      if (!ip.empty()) columns.emplace_back("last_seen_ip", db::Bind(ip));
      const auto& q = detail::Q(env);
      if (auto updated = q.Agent.Where(q.Agent.UUID.Eq(uuid)).Updates(columns); !updated) {
        Log("pong").Error(ip.empty() ? "agent last-seen update (pong-noip)" : "agent last-seen update (pong)",
                          {{"id", uuid}, {"error", updated.error()}});
      }
    });
  };
}

void agentWSConnect(router::RequestContext& c, const AgentsEnv& env) {
  const auto* claims = c.Value<base::Json>("agent_claims");
  if (claims == nullptr || !claims->is_object()) {
    restresponse::RestErrorRespond(c, Code::Internal, "invalid agent claims");
    return c.Abort();
  }
  auto claim = [&](const char* key) { return detail::TextClaim(*claims, key); };
  const std::string uuid = claim("uuid"), name = claim("name");
  // Checked before the upgrade, while a plain HTTP error can still be sent. A blank name is
  // refused just like a missing one.
  if (uuid.empty() || name.empty()) {
    restresponse::RestErrorRespond(c, Code::BadRequest, "invalid claims: name/uuid required");
    return c.Abort();
  }
  auto ws = c.UpgradeWebSocket();
  if (!ws) {
    Log("upgrade").Error("ws upgrade failed", {{"error", ws.error()}});
    return c.Abort();
  }
  const std::string ip = apiutil::ClientIP(c);
  const std::string remote = fmt::format("{}:{}", c.request().remote_ip, c.request().remote_port);
  const base::Time now = detail::Now(env);
  // The socket moves into the transport, so ws must not be used below. Registration comes before
  // the row update: if the store fails, the agent stays connected and the failure is only logged.
  detail::Registry(env).Register(uuid, name, std::make_shared<FrameTransport>(std::move(*ws)), remote,
                                 PongRefresh(env, uuid, ip));

  db::ColumnMap columns{{"last_seen_at", db::Bind(now)}};
  if (!ip.empty()) columns.emplace_back("last_seen_ip", db::Bind(ip));
  // Pairs each column with its claim key, since the spellings differ, as in running_user and
  // runningUser. A claim that is absent or not a text is written as an empty string and so
  // replaces the stored value.
  for (auto [column, key] : {std::pair{"version", "version"}, {"running_user", "runningUser"}, {"os", "os"},
                             {"arch", "arch"}, {"os_version", "osVersion"}, {"os_type", "osType"}}) {
    columns.emplace_back(column, db::Bind(claim(key)));
  }
  const auto& q = detail::Q(env);
  if (auto updated = q.Agent.Where(q.Agent.UUID.Eq(uuid)).Updates(columns); !updated) {
    Log("connect").Error(ip.empty() ? "agent last-seen update (connect-noip)" : "agent last-seen update (connect)",
                         {{"id", uuid}, {"agent", name}, {"error", updated.error()}});
  }
  Log("connect").Info("agent ws connected", {{"agent", name}, {"id", uuid}, {"remote", remote}});
}

}  // namespace

void agentWSRouter(router::Router& r, AgentsEnv env) {
  auto& registry = detail::Registry(env);
  // The hooks belong to the registry and serve every connection, so they are set before the route
  // that can register one is added.
  registry.SetOnConnect([env](const std::string& uuid, const std::string& name) { OnConnect(env, uuid, name); });
  registry.SetOnDisconnect([env](const std::string& uuid, const std::string& name) { OnDisconnect(env, uuid, name); });
  r.GET("/agent/connect", {allowOnlyAgentPort(env), AgentAuthMiddleware(env),
                           [env](router::RequestContext& c) { agentWSConnect(c, env); }});
}

}  // namespace orvalis::agentsapi
