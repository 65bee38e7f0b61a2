#pragma once
// The job and run resources of the REST API: jobsRouter registers the nine
// /jobs routes (create, edit, delete, enable, disable and start jobs; the job
// list, one job, the runs of one job), runsRouter the five /runs routes (the
// run list, one run with its steps and events, its progress, cancel and
// rerun). Both belong behind the session check; every signed-in user may
// call every route.
//
// Handlers keep no state: they read and write the store, hand runs to the
// job runner and read the run progress named by their JobsEnv, which start-up
// leaves at its defaults (the process-wide query set, job runner and
// progress store, the system clock and the server's local zone) and tests
// point at their own. Handlers run on the HTTP worker threads.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/db/gen.h"
#include "internal/progress/progress.h"
#include "internal/scheduler/zone.h"
#include "restframe/router/router.h"

namespace orvalis::ovrestapi {

struct JobsEnv {
  db::Query* q = nullptr;  // db::Q when null
  // jobrun::EnqueueJobRun / jobrun::CancelRun when empty.
  std::function<base::Result<std::string>(std::int64_t jobID, std::int64_t triggeredBy)> enqueue;
  std::function<bool(const std::string& runID)> cancel;
  progress::Store* progress = nullptr;  // progress::Default() when null
  const base::Clock* clock = nullptr;   // the system clock when null
  // The zone schedules read instants without an offset in (the server's).
  std::optional<scheduler::Zone> local;
};

void jobsRouter(router::Router& r, const JobsEnv& env = {});
void runsRouter(router::Router& r, const JobsEnv& env = {});

}  // namespace orvalis::ovrestapi
