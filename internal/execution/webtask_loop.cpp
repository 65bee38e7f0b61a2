#include "internal/execution/executor.h"

namespace orvalis::execution {

RunOutcome executeWebTaskJob(const base::Context&, const log::Logger&, const db::models::Job&,
                             const db::models::Action&, const std::string&, Vars&) {
  return {"error", "web-task steps are not available", base::Error("web-task steps are not available")};
}

}  // namespace orvalis::execution
