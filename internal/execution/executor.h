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
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/models/models.h"
#include "internal/execution/values.h"
#include "internal/log/log.h"

namespace orvalis::sqlrunner {
class SessionRunner;
}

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

// Returns once every write this thread posted to the store's writer is
// stored (a waiting no-op behind them in the writer's order).
void AwaitPostedWrites();

// The time limit of a step: its own seconds when above zero (clamped to a
// sane maximum), else the default.
base::Duration StepTimeout(const std::optional<std::int64_t>& timeout_seconds);

// The step loops of shell and web-task work; they load their own steps and
// connection and pre-create the run's step rows. Their step rows go to the
// store's writer without waiting; they return once all of them are stored.
RunOutcome executeShellJob(const base::Context& ctx, const log::Logger& logger, const db::models::Job& job,
                           const db::models::Action& action, const std::string& runID, Vars& vars);
RunOutcome executeWebTaskJob(const base::Context& ctx, const log::Logger& logger, const db::models::Job& job,
                             const db::models::Action& action, const std::string& runID, Vars& vars);

// The SQL step loop: runs `steps` in order on the open session, reporting
// each to progress::Default() and adding captured values to `vars`. A step
// that ends the run (failure under the "exit" rule, cancellation) writes
// `outcome`; a cancellation also returns the context's error. Runs on the
// calling thread; ExecuteJob passes it to RunInSession.
base::Status runSQLSteps(sqlrunner::SessionRunner& session, const std::vector<db::models::ActionStep>& steps,
                         const base::Context& ctx, std::int64_t jobID, const std::string& runID,
                         const std::string& driver, Vars& vars, RunOutcome& outcome);

// Whether a step's SQL is read as a query: after lower-casing and trimming
// it begins with "select", "with" or "show ".
bool isSelectLike(std::string_view sql_text);

}  // namespace orvalis::execution
