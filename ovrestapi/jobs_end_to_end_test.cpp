// A job on an SQLite connection made through the API, started through the
// API, followed through its progress and read back in the run detail: the
// real executor, job runner, progress store and recorder on real sockets.

#include <fstream>
#include <thread>

#include "internal/execution/executor.h"
#include "internal/log/log_capture.h"
#include "ovrestapi/jobs_test_fixture.h"

namespace orvalis::ovrestapi::testing {
namespace {

TEST(JobsEndToEnd, CreateRunFollowAndReadARun) {
  log::CaptureLog quiet{log::Level::kError};
  db::testing::ScratchStore store;
  db::SetDefault(store.pool_ptr());  // the executor reads through the process-wide set

  db::models::DbConnection conn;
  conn.Name = "scratch";
  conn.Driver = "sqlite";
  conn.Dsn = store.dir() + "/target.db";
  std::ofstream(*conn.Dsn).flush();
  conn.AutoCheckEnabled = 0;
  conn.AutoCheckIntervalSeconds = 3600;
  conn.Enabled = true;
  ASSERT_TRUE(db::Q.DbConnection.Create(conn));
  db::models::Action action;
  action.Name = "load";
  action.Dialect = "sqlite";
  action.ActionType = "database";
  action.Enabled = true;
  ASSERT_TRUE(db::Q.Action.Create(action));
  int order = 1;
  for (std::string sql : {"CREATE TABLE t (x INTEGER)", "INSERT INTO t VALUES (1), (2)", "SELECT x FROM t"}) {
    db::models::ActionStep step;
    step.ActionID = *action.ID;
    step.StepOrder = order;
    step.Name = "step " + std::to_string(order++);
    step.SqlText = sql;
    step.OnFailure = "exit";
    ASSERT_TRUE(db::Q.ActionStep.Create(step));
  }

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

  auto created = call("POST", "/jobs",
                      R"({"name":"load","action_id":)" + std::to_string(*action.ID) + R"(,"connection_id":)" +
                          std::to_string(*conn.ID) + R"(,"schedule":{"kind":"manual"}})");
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
  // event, so the stored detail is read once it holds the finish.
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
  EXPECT_EQ(detail["steps"][1]["sqlText"], "INSERT INTO t VALUES (1), (2)");
  ASSERT_TRUE(detail["events"].is_array());
  EXPECT_EQ(detail["events"].back()["message"], "completed");
  auto list = call("GET", "/jobs");
  EXPECT_FALSE(list[0]["lastRunAt"].is_null());
}

}  // namespace
}  // namespace orvalis::ovrestapi::testing
