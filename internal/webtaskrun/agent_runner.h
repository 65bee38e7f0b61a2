#pragma once
// AgentRunner asks a connected remote agent to send a web-task request
// ("webtask.run" over the agent's connection in the process-wide agent
// registry) and turns its reply into a WebTaskResult. The agent is told the
// time limit; the wait ends with the reply, the caller's context, the
// connection, or kAgentReplyGrace after the limit the agent was told (so an
// agent that stays connected but never answers holds no caller forever).
// Execute may be called from any thread.

#include <chrono>
#include <cstddef>
#include <string>

#include "internal/webtaskrun/web_task_runner.h"

namespace orvalis::webtaskrun {

inline constexpr auto kAgentReplyGrace = std::chrono::seconds(5);

class AgentRunner : public WebTaskRunner {
 public:
  explicit AgentRunner(std::string agent_id, std::size_t max_body_bytes = kDefaultMaxBodyBytes)
      : AgentID(std::move(agent_id)), max_body_bytes_(max_body_bytes) {}

  // The UUID of the agent that does the work.
  const std::string AgentID;

 protected:
  // The agent follows redirects itself, so `credential_header` has no use here.
  base::Result<WebTaskResult> Send(const base::Context& ctx, std::string_view method, std::string_view url,
                                   const std::optional<HeaderMap>& headers, const std::optional<std::string>& body,
                                   base::Duration timeout, std::string_view credential_header) const override;

 private:
  const std::size_t max_body_bytes_;
};

}  // namespace orvalis::webtaskrun
