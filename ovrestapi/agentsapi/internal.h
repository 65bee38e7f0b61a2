#pragma once
// Shared by the agent handlers: the env's defaults filled in.

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "internal/agentmux/manager.h"
#include "internal/base/clock.h"
#include "internal/db/gen.h"
#include "internal/log/log.h"
#include "ovrestapi/agentsapi/agentsapi.h"
#include "restframe/restresponse/restresponse.h"

namespace orvalis::agentsapi::detail {

inline const db::Query& Q(const AgentsEnv& env) { return env.q != nullptr ? *env.q : db::Q; }
inline base::Time Now(const AgentsEnv& env) {
  return (env.clock != nullptr ? *env.clock : base::SystemClock()).Now();
}
inline agentmux::Manager& Registry(const AgentsEnv& env) {
  return env.manager != nullptr ? *env.manager : agentmux::DefaultManager();
}
db::models::OvSetting Settings(const AgentsEnv& env);

// Trimmed text of a JSON member; empty when absent or not a text.
std::string TextClaim(const base::Json& object, const char* key);

// Records of the enrolment, administration and self-service handlers.
inline log::Logger AgentsLog(std::string_view op) {
  return log::Logger().With({{"component", "agents"}, {"op", op}});
}
// Answers the error envelope and stops the chain.
inline void Refuse(router::RequestContext& c, restresponse::Code code, std::string_view message,
                   std::vector<base::Json> details = {}) {
  restresponse::RestErrorRespond(c, code, message, std::move(details));
  c.Abort();
}
inline void BroadcastAdmin(const AgentsEnv& env, const std::string& event, const base::Json& payload) {
  if (env.broadcastAdmin) env.broadcastAdmin(event, payload);
}

// The list, read, update, restart and delete routes of agentsAdminRouter.
void agentAdministrationRoutes(router::Router& r, const router::HandlerFunc& admin, const AgentsEnv& env);

}  // namespace orvalis::agentsapi::detail

namespace orvalis::agentsapi::detail {

// Registration admissions per client address in a sliding window: at most
// `limit` within `window`; an admission exactly `window` old still counts,
// a refused attempt is not recorded. Addresses idle for a whole window are
// forgotten (a sweep at most once per window), so the map stays bounded.
class rateLimiter {
 public:
  rateLimiter(std::size_t limit = 5, base::Duration window = std::chrono::seconds(60))
      : limit_(limit), window_(window) {}
  bool allow(const std::string& address, base::Time now);
  std::size_t addresses();

 private:
  void sweep(base::Time now);

  const std::size_t limit_;
  const base::Duration window_;
  std::mutex mu_;  // guards both below
  std::map<std::string, std::deque<base::Time>, std::less<>> admitted_;
  base::Time last_sweep_{};
};

}  // namespace orvalis::agentsapi::detail

namespace orvalis::agentsapi::detail {

inline constexpr auto kPongWriteInterval = std::chrono::seconds(30);

// Whether a pong at `now` refreshes the agent's row: the first always, then
// one per 30 s. One per connection, used on its I/O thread only.
class PongThrottle {
 public:
  bool Due(base::Time now);

 private:
  std::optional<base::Time> last_;
};

}  // namespace orvalis::agentsapi::detail
