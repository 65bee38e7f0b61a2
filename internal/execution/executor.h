#pragma once
// The job executor: ExecuteJob runs one run of a job on the calling worker's
// thread. It loads the job, its action and the job variables, chooses the
// step loop by the kind of work (SQL, shell, web task), and returns the
// run's final status, message and error. Every step is reported to the
// run-progress store (progress::Default()).
//
// The engine settings are process-wide atomics: written while stored
// settings are applied at start-up, read by every step.

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/models/models.h"
#include "internal/execution/values.h"
#include "internal/log/log.h"

namespace orvalis::execution {

// The outcome of a run: status "success", "error" or "canceled".
struct RunOutcome {
  std::string status;
  std::string message;
  std::optional<base::Error> error;
};

RunOutcome ExecuteJob(const base::Context& ctx, std::int64_t jobID, const std::string& runID);

// Applies each value only inside its range (timeout > 0, retries >= 0,
// row cap > 0); others leave that setting as it was.
void SetExecutorDefaults(base::Duration stepTimeout, std::int64_t retryCount, std::int64_t rowCap);
base::Duration DefaultStepTimeout();
std::int64_t DefaultRetryCount();
std::int64_t ResultRowCap();

// The time limit of a step: its own seconds when above zero (clamped to a
// sane maximum), else the default.
base::Duration StepTimeout(const std::optional<std::int64_t>& timeout_seconds);

// The step loops of shell and web-task work; they load their own steps and
// connection and pre-create the run's step rows.
RunOutcome executeShellJob(const base::Context& ctx, const log::Logger& logger, const db::models::Job& job,
                           const db::models::Action& action, const std::string& runID, Vars& vars);
RunOutcome executeWebTaskJob(const base::Context& ctx, const log::Logger& logger, const db::models::Job& job,
                             const db::models::Action& action, const std::string& runID, Vars& vars);

}  // namespace orvalis::execution
