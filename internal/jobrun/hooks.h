#pragma once
// What the job runner hands to its neighbours, as plain function values that
// start-up fills: the executor of one run, the activity log and the
// notifications. Tests put doubles in their place. The functions are called
// from worker threads and from the threads that queue runs (a run refused by
// a full queue), so they must be safe to call from any thread.

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/execution/executor.h"

namespace orvalis::jobrun {

// Executes one queued run on the calling thread (execution::ExecuteJob in
// the server).
using ExecuteFunc =
    std::function<execution::RunOutcome(const base::Context& ctx, std::int64_t jobID, const std::string& runID)>;

// Writes one activity row (user 0 for the system, no client address and no
// user agent).
using ActivityFunc =
    std::function<void(std::int64_t userID, const std::string& action, const std::string& details)>;

// A notification to create: origin is always absent; data is an object.
struct Notification {
  std::string category;
  std::string severity;
  std::string subject;
  base::Json data = base::Json::object();
};

// Creates a notification and never fails towards the caller (failures are
// the notifications side's to log).
using NotifyFunc = std::function<void(const Notification& n)>;

}  // namespace orvalis::jobrun
