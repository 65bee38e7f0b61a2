#pragma once
// Inside the job and run resources: the environment with its defaults
// filled in, the handlers, and the reads the handlers share.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/scheduler/schedule.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "ovrestapi/jobs.h"
#include "restframe/router/request_context.h"

namespace orvalis::ovrestapi {

// JobsEnv with every default resolved; lives as long as the routes.
struct jobsDeps {
  db::Query* q;
  std::function<base::Result<std::string>(std::int64_t, std::int64_t)> enqueue;
  std::function<bool(const std::string&)> cancel;
  progress::Store* progress;
  const base::Clock* clock;
  scheduler::ScheduleEnv schedule;

  base::Time Now() const { return clock->Now(); }
};
jobsDeps resolveJobsEnv(const JobsEnv& env);

// A jobs row with its schedule as the stored text: the row type's JSON field
// would rewrite the text and refuses texts that are no object ("null").
struct storedJob {
  db::models::Job row;
  std::optional<std::string> schedule;
};
// The rows of `query` (a select on q.Job with its conditions and order).
base::Result<std::vector<storedJob>> readJobs(const db::Query& q, const db::jobDo& query);
// The job with that id; the store's not-found error when there is none.
base::Result<storedJob> readJob(const db::Query& q, std::int64_t id);

// The job by the path id, or an answer ("Job not found" for a missing row,
// "Failed to load job" for any other failure) and nullopt.
std::optional<storedJob> loadJobOrAnswer(router::RequestContext& c, const jobsDeps& d);

// The last-run time of a run row: finished, else started, else queued.
std::optional<base::Time> lastRunTime(const db::models::JobRun& run);
// The order that makes the first run of a job its last run: started most
// recently (never-started runs last), then queued, then finished.
db::jobRunDo lastRunOrder(const db::jobRunDo& query, const db::jobRun& t);

using apiutil::OptJson;

void createJob(router::RequestContext& c, const jobsDeps& d);
void updateJob(router::RequestContext& c, const jobsDeps& d);
void deleteJob(router::RequestContext& c, const jobsDeps& d);
void enableJob(router::RequestContext& c, const jobsDeps& d);
void disableJob(router::RequestContext& c, const jobsDeps& d);
void runNowJob(router::RequestContext& c, const jobsDeps& d);

void listJobs(router::RequestContext& c, const jobsDeps& d);
void getJob(router::RequestContext& c, const jobsDeps& d);
void listJobRuns(router::RequestContext& c, const jobsDeps& d);

void listRuns(router::RequestContext& c, const jobsDeps& d);
void getRunDetail(router::RequestContext& c, const jobsDeps& d);
void getRunProgress(router::RequestContext& c, const jobsDeps& d);
void cancelRun(router::RequestContext& c, const jobsDeps& d);
void rerunRun(router::RequestContext& c, const jobsDeps& d);

}  // namespace orvalis::ovrestapi
