// A job on an SQLite connection made through the API, started through the
// API, followed through its progress and read back in the run detail: the
// real executor, job runner, progress store and recorder on real sockets.

#include <thread>

#include "internal/execution/executor.h"
#include "internal/log/log_capture.h"
#include "ovrestapi/jobs_test_fixture.h"
#include "ovrestapi/sqlite_job_rows.h"

namespace orvalis::ovrestapi::testing {
namespace {

TEST(JobsEndToEnd, CreateRunFollowAndReadARun) {
  log::CaptureLog quiet{log::Level::kError};
  db::testing::ScratchStore store;
  db::SetDefault(store.pool_ptr());  // the executor reads through the process-wide set

  auto rows = AddSqliteJobRows(db::Q, store.dir() + "/target.db");
  ASSERT_TRUE(rows) << rows.error().message();

  jobrun::JobRunner::Options o;
  o.execute = execution::ExecuteJob;
  o.failure_threshold = [] { return std::int64_t{3}; };
  jobrun::JobRunner runner(std::move(o));
  runner.Start(base::Context::Background(), 2, 100);

  restframe::LoopbackFrame lb;
  lb.frame->router().Use([](router::RequestContext& c) {
    db::models::OvUser user;
    user.ID = 5;
    c.Set("user", user);
  });
  JobsEnv env;  // the process-wide store, progress and clock
  env.enqueue = [&](std::int64_t job, std::int64_t user) { return runner.EnqueueJobRun(job, user); };
  env.cancel = [&](const std::string& run) { return runner.CancelRun(run); };
  jobsRouter(lb.frame->router(), env);
  runsRouter(lb.frame->router(), env);
  lb.Start();
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    auto res = restframe::Fetch(lb.http_port, false, {method, target, {}, body});
    EXPECT_TRUE(res);
    return res ? base::ParseJson(res->body).value_or(base::Json()) : base::Json();
  };

  auto created = call("POST", "/jobs", rows->JobBody());
  ASSERT_TRUE(created.contains("id")) << created.dump();
  auto queued = call("POST", "/jobs/" + created["id"].dump() + "/runNow");
  ASSERT_EQ(queued["status"], "queued") << queued.dump();
  std::string runID = queued["runId"];

  base::Json progress;
  for (int i = 0; i < 1000; ++i) {
    progress = call("GET", "/runs/" + runID + "/progress");
    if (progress["snapshot"]["status"] == "success" || progress["snapshot"]["status"] == "error") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(progress["snapshot"]["status"], "success") << progress.dump();
  EXPECT_EQ(progress["events"].back()["type"], "RunFinished");

  // The live view finishes just before the recorder stores the run's last
  // event, so the stored detail is read once it holds the finish; the run
  // row it answers beside that event must show the finish too.
  base::Json detail;
  for (int i = 0; i < 1000; ++i) {
    detail = call("GET", "/runs/" + runID);
    if (detail["events"].is_array() && !detail["events"].empty() &&
        detail["events"].back()["message"] == "completed") {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(detail["run"]["status"], "success");
  EXPECT_EQ(detail["run"]["triggeredBy"], 5);
  EXPECT_EQ(detail["run"]["actionName"], "load");
  EXPECT_EQ(detail["run"]["connectionName"], "scratch");
  ASSERT_EQ(detail["steps"].size(), 3u);
  EXPECT_EQ(detail["steps"][2]["rowsCount"], 2);
  EXPECT_EQ(detail["steps"][1]["sqlText"], kSqliteJobSteps[1]);
  ASSERT_TRUE(detail["events"].is_array());
  EXPECT_EQ(detail["events"].back()["message"], "completed");
  auto list = call("GET", "/jobs");
  EXPECT_FALSE(list[0]["lastRunAt"].is_null());
}

}  // namespace
}  // namespace orvalis::ovrestapi::testing
