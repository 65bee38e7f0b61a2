#include "internal/execution/executor.h"

namespace orvalis::execution {

RunOutcome executeShellJob(const base::Context&, const log::Logger&, const db::models::Job&,
                           const db::models::Action&, const std::string&, Vars&) {
  return {"error", "shell steps are not available", base::Error("shell steps are not available")};
}

}  // namespace orvalis::execution
