// The job resource through real sockets: create, update, delete, enable,
// disable and run now.

#include "ovrestapi/jobs_test_fixture.h"

namespace orvalis::ovrestapi::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kSched = R"({"kind":"manual"})";

std::string Body(const std::string& members) { return "{" + members + "}"; }

class JobsTest : public JobsApiTest {};

// Sends bodies that create must refuse and reads the message to learn which check answered.
// Several bodies break more than one rule, so the message also pins the order: body shape, kind,
// name and action id, connection id, action type, schedule.
TEST_F(JobsTest, CreateChecksInOrder) {
  // The bodies below write action_id 1 as a literal, so the first action in the empty store has to
  // get id 1 or the rest of the test means nothing.
  ASSERT_EQ(AddAction("load", "database"), 1);
  std::int64_t shellAction = AddAction("restart", "shell");
  // A member to splice into a body, such as "action_id":2. It names a shell action while the body
  // leaves target_kind out, so the job counts as a database job and the types disagree.
  std::string mismatch = R"("action_id":)" + std::to_string(shellAction);
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"", 400, "Invalid JSON"},
      {"nightly", 400, "Invalid JSON"},
      {"[]", 400, "Invalid JSON"},
      {R"({"name":"n","action_id":1.5,"connection_id":1,"schedule":{}})", 400, "Invalid JSON"},
      {R"({"name":"n","action_id":"1","connection_id":1,"schedule":{}})", 400, "Invalid JSON"},
      {R"({"name":7,"action_id":1,"connection_id":1,"schedule":{}})", 400, "Invalid JSON"},
      {R"({"name":"n","action_id":1,"connection_id":1,"schedule":"{}"})", 400, "Invalid JSON"},
      {R"({"name":"n","action_id":1,"connection_id":1,"schedule":[]})", 400, "Invalid JSON"},
      {R"({"name":"n","action_id":1,"connection_id":1,"schedule":{},"variables":{"name":"a"}})", 400, "Invalid JSON"},
      {R"({"name":"n","action_id":1,"connection_id":1,"schedule":{},"enabled":"yes"})", 400, "Invalid JSON"},
      // the kind is checked before everything else but the body
      {R"({"target_kind":"ftp"})", 400, "invalid target_kind"},
      {R"({"action_id":1,"connection_id":1,"schedule":{}})", 400, "name and action_id are required"},
      {R"({"name":"n","connection_id":1,"schedule":{}})", 400, "name and action_id are required"},
      {R"({"name":"n","action_id":1,"schedule":{}})", 400, "connection_id is required for database jobs"},
      {R"({"name":"n","action_id":1,"target_kind":"shell","connection_id":1})", 400,
       "shell_connection_id is required for shell jobs"},
      {R"({"name":"n","action_id":1,"target_kind":"webtask","connection_id":1})", 400,
       "webtask_connection_id is required for webtask jobs"},
      // the action's kind before the schedule
      {Body(R"("name":"n",)" + mismatch + R"(,"connection_id":1)"), 400, "action type does not match target_kind"},
      {R"({"name":"n","action_id":1,"connection_id":1})", 400, "schedule is required"},
      {R"({"name":"n","action_id":1,"connection_id":1,"schedule":null})", 400, "schedule is required"},
      {R"({"name":"n","action_id":1,"connection_id":1,"schedule":{"kind":"recurring","rule":{"freq":"minute"}}})", 400,
       "invalid schedule"},
      {R"({"name":"n","action_id":1,"connection_id":1,"schedule":{"kind":"single","runAt":1e400}})", 400,
       "invalid schedule"},
      {R"({"name":"n","action_id":1,"connection_id":1e400,"schedule":{}})", 400, "Invalid JSON"},
  };
  // The body is streamed into each failure because the cases share these two checks, and the
  // message alone would not tell which one broke.
  for (const auto& c : cases) {
    auto a = Do("POST", "/jobs", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
    EXPECT_EQ(a.json.value("message", ""), c.message) << c.body;
  }
  // The table compares only the message. This request looks at details too, where the schedule
  // check puts its reasons as an array of texts.
  auto invalid = Do("POST", "/jobs", R"({"name":"n","action_id":1,"connection_id":1,"schedule":{"kind":"single"}})");
  EXPECT_EQ(invalid.json["details"], base::Json::array({"single schedule missing runAt"}));

  // Nothing above was stored.
  EXPECT_EQ(*store_.q().Job.Count(), 0);
  // A refused create must leave no activity row either, so recording has to come after the checks.
  EXPECT_TRUE(Activity().empty());
}

// Separates what create normalizes from what it keeps. The kind and the variable names are
// trimmed, while the job name and the schedule text are stored exactly as sent.
TEST_F(JobsTest, CreateStoresWhatWasSent) {
  std::int64_t shellAction = AddAction("restart", "shell");
  // Odd spacing, a line break, an extra member and a time before the fake clock's 2026. Parsing
  // and writing the text again would change it, so equality shows that the sent text itself is
  // stored.
  const std::string schedule = "{ \"kind\" : \"single\",\n  \"runAt\":\"2020-01-01T00:00:00+02:00\", \"z\":[1,{}] }";
  std::int64_t id = Create(R"({"name":"  <b>nightly</b> ","action_id":)" + std::to_string(shellAction) +
                           R"(,"target_kind":"  SHELL ","shell_connection_id":4,"connection_id":9,"webtask_connection_id":8,
      "schedule":)" + schedule + R"(,"variables":[{"name":" a ","value":"1"},{"name":"  "},{"name":"b"},{"name":"a","value":"2"}],
      "alert_emails":"ops@example.com","notify_on_error":true})");
  ASSERT_GT(id, 0);
  EXPECT_EQ(StoredSchedule(id), schedule);  // byte for byte

  // Read from the store and not through the API, so that null columns and the unescaped name can
  // be told apart from how an answer shows them.
  auto job = store_.q().Job.Where(store_.q().Job.ID.Eq(id)).First();
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->Name, "  <b>nightly</b> ");
  // "  SHELL " was sent, so the kind is trimmed and lowercased before it is stored.
  EXPECT_EQ(job->TargetKind, "shell");
  EXPECT_EQ(job->ShellConnectionID, 4);
  // Only the connection id of the job's own kind is kept. The body also sent connection_id 9 and
  // webtask_connection_id 8, and both are dropped for a shell job.
  EXPECT_EQ(job->ConnectionID, std::nullopt);
  EXPECT_EQ(job->WebtaskConnectionID, std::nullopt);
  EXPECT_EQ(job->Enabled, true);
  EXPECT_EQ(job->AlertEmails, "ops@example.com");
  EXPECT_EQ(job->NotifyOnError, true);
  // A notify flag that was not sent stays null, unlike enabled, which becomes true when absent.
  EXPECT_EQ(job->NotifyOnSuccess, std::nullopt);
  // Exact equality works because the fake clock stands still until a test advances it.
  EXPECT_EQ(job->CreatedAt, clock_.Now());

  auto vars = Do("GET", "/jobs/" + std::to_string(id)).json["variables"];
  // Four variables were sent and two remain: " a " is trimmed to a, the blank name is skipped, b
  // without a value gets null, and the second a loses to the first.
  EXPECT_EQ(vars, base::Json::parse(R"([{"name":"a","value":"1"},{"name":"b","value":null}])"));
  // The activity row holds the name raw and untrimmed. Its two leading spaces follow the
  // separator's own, which makes three after the bar.
  EXPECT_THAT(Activity(), ElementsAre("5 Created job |   <b>nightly</b>  | 127.0.0.1 | jobs-test/1"));

  // The answer escapes what HTML would read.
  auto got = Do("GET", "/jobs/" + std::to_string(id));
  // Checked on the raw body, since parsing the JSON would turn the escapes back into angle
  // brackets. In the raw string literal each backslash is a real character of the answer.
  EXPECT_THAT(got.body, HasSubstr(R"("name":"  \u003cb\u003enightly\u003c/b\u003e ")"));

  // Bodies at the edge of being accepted: a name of one space still counts as a name, and a blank
  // or absent kind means database.
  struct Defaults {
    std::string body;
    std::string kind;
    bool enabled;
  } defaults[] = {
      {R"({"name":" ","action_id":77,"connection_id":3,"schedule":{}})", "database", true},
      {R"({"name":"x","action_id":77,"connection_id":3,"target_kind":"  ","enabled":false,"schedule":{}})", "database",
       false},
  };
  for (const auto& d : defaults) {
    std::int64_t jid = Create(d.body);
    auto row = store_.q().Job.Where(store_.q().Job.ID.Eq(jid)).First();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->TargetKind, d.kind);
    EXPECT_EQ(row->Enabled, d.enabled);
    EXPECT_EQ(row->ActionID, 77);  // an action that does not exist is taken as sent
    EXPECT_EQ(StoredSchedule(jid), "{}");
  }
}

// An update is a replacement with exceptions. Absent enabled, schedule and target_kind keep their
// stored values, while an absent action id, alert address or variable list is reset.
TEST_F(JobsTest, UpdateReplacesTheRowAndKeepsWhatTheBodyLeavesOut) {
  // The double space is there to be lost if an update that leaves the schedule out were to parse
  // and rewrite the stored text.
  const std::string schedule = R"({"kind":"manual",  "note":"kept as sent"})";
  std::int64_t id = Create(R"({"name":"a","action_id":5,"target_kind":"shell","shell_connection_id":4,"enabled":false,
      "schedule":)" + schedule + R"(,"variables":[{"name":"x","value":"1"}],"alert_emails":"ops@example.com"})");
  std::string path = "/jobs/" + std::to_string(id);
  // Moves time on so that the update's stamp differs from the creation stamp. Without it the
  // CreatedAt check below could not hold.
  clock_.Advance(std::chrono::minutes(5));

  // A shell job turned into a database job without a connection id.
  auto a = Do("PUT", path, R"({"name":"b","target_kind":"database"})");
  EXPECT_EQ(a.status, 204) << a.body;
  auto job = store_.q().Job.Where(store_.q().Job.ID.Eq(id)).First();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Name, "b");
  // The body has no action_id, so the stored 5 becomes 0. Update does not demand an action as
  // create does.
  EXPECT_EQ(job->ActionID, 0);
  EXPECT_EQ(job->TargetKind, "database");
  // The job's own kind gets 0 for a missing connection id, not null; the id of the kind it left
  // becomes null.
  EXPECT_EQ(job->ConnectionID, 0);
  EXPECT_EQ(job->ShellConnectionID, std::nullopt);
  EXPECT_EQ(job->Enabled, false);  // absent: kept
  EXPECT_EQ(job->AlertEmails, std::nullopt);
  EXPECT_EQ(job->UpdatedAt, clock_.Now());
  EXPECT_NE(job->CreatedAt, clock_.Now());
  EXPECT_EQ(StoredSchedule(id), schedule);  // absent: kept byte for byte
  // Leaving variables out removes the stored ones: x was there after the create and is gone now.
  EXPECT_EQ(*store_.q().JobVariable.Where(store_.q().JobVariable.JobID.Eq(id)).Count(), 0);

  // An empty kind keeps the stored one; a sent schedule and variables replace.
  a = Do("PUT", path, R"({"name":"c","enabled":true,"schedule":{"kind":"manual","v":2},
      "variables":[{"name":"y","value":"2"}]})");
  EXPECT_EQ(a.status, 204) << a.body;
  EXPECT_EQ(StoredSchedule(id), R"({"kind":"manual","v":2})");
  EXPECT_EQ(Do("GET", path).json["variables"], base::Json::parse(R"([{"name":"y","value":"2"}])"));

  // Refused updates change nothing.
  struct Refused {
    // The first case sends two names that are both z once trimmed. Create keeps the first of such
    // a pair, but update answers 500. Shell and webtask jobs need their connection id here too,
    // although the database kind above did without one.
    std::string body;
    int status;
    std::string message;
  } refused[] = {
      {R"({"name":"d","variables":[{"name":"z"},{"name":" z "}]})", 500, "Failed to update job"},
      {R"({"name":"d","target_kind":"shell"})", 400, "shell_connection_id is required for shell jobs"},
      {R"({"name":"d","target_kind":"webtask"})", 400, "webtask_connection_id is required for webtask jobs"},
      {R"({"name":"d","target_kind":"Mail"})", 400, "invalid target_kind"},
      {R"({"name":"d","schedule":{"kind":"recurring","mode":"cron","cron":"* * * * *"}})", 400, "invalid schedule"},
      {R"({"name":"d","schedule":"x"})", 400, "Invalid JSON"},
  };
  for (const auto& r : refused) {
    a = Do("PUT", path, r.body);
    EXPECT_EQ(a.status, r.status) << r.body << " -> " << a.body;
    EXPECT_EQ(a.json.value("message", ""), r.message) << r.body;
  }
  // Each refused body carried the name d, so finding c shows that no part of it was written, even
  // where the refusal was a failed store operation.
  job = store_.q().Job.Where(store_.q().Job.ID.Eq(id)).First();
  EXPECT_EQ(job->Name, "c");
  EXPECT_EQ(StoredSchedule(id), R"({"kind":"manual","v":2})");
  EXPECT_EQ(Do("GET", path).json["variables"].size(), 1u);

  // One row for the create and one for each of the two accepted updates; the six refused ones
  // record nothing.
  EXPECT_THAT(Activity(), ElementsAre(HasSubstr("Created job | a"), HasSubstr("Updated job | b"),
                                      HasSubstr("Updated job | c")));
}

TEST_F(JobsTest, PathIdsAreReadLeniently) {
  // Ids 1..12: "012" is octal 10, "12x" is 12, letters are 0.
  for (int i = 1; i <= 12; ++i) Create(R"({"name":"j)" + std::to_string(i) + R"(","action_id":1,"connection_id":1,"schedule":{}})");
  // The ids must resolve to jobs 10, 12 and 3. As "abc" reads as 0, which no job has, it ends like
  // the unknown 99, with a 500 and not a 404.
  struct Case {
    std::string id;
    int status;
    std::string name;  // the job acted on, or the error message
  } cases[] = {
      {"012", 200, "j10"}, {"12x", 200, "j12"}, {"0x3", 200, "j3"}, {"abc", 500, "Job not found"}, {"99", 500, "Job not found"},
  };
  for (const auto& c : cases) {
    auto a = Do("GET", "/jobs/" + c.id);
    EXPECT_EQ(a.status, c.status) << c.id;
    EXPECT_EQ(a.status == 200 ? a.json.value("name", "") : a.json.value("message", ""), c.name) << c.id;
    EXPECT_EQ(Do("POST", "/jobs/" + c.id + "/enable").status, c.status == 200 ? 204 : 500) << c.id;
    // The rename comes after the GET of the same pass, and the good cases reach three different
    // jobs, so no case reads a name that an earlier one changed.
    auto updated = Do("PUT", "/jobs/" + c.id, R"({"name":"renamed"})");
    EXPECT_EQ(updated.status, c.status == 200 ? 204 : 500) << c.id;
    if (c.status != 200) {
      EXPECT_EQ(updated.json.value("message", ""), "Job not found");
      EXPECT_EQ(updated.json["details"], nullptr);
    }
  }
}

TEST_F(JobsTest, DeleteEnableAndDisable) {
  std::int64_t id = Create(R"({"name":"nightly","action_id":1,"connection_id":1,"schedule":{},
      "variables":[{"name":"a"},{"name":"b"}]})");
  std::string path = "/jobs/" + std::to_string(id);
  // A finished run, written directly, to show below that a run outlives its job.
  AddRun(id, "aaaa-0001");

  EXPECT_EQ(Do("POST", path + "/disable").status, 204);
  EXPECT_EQ(store_.q().Job.Where(store_.q().Job.ID.Eq(id)).First()->Enabled, false);
  EXPECT_EQ(Do("POST", path + "/enable", "ignored body").status, 204);
  EXPECT_EQ(Do("POST", path + "/enable").status, 204);  // already enabled: written and recorded again
  EXPECT_EQ(store_.q().Job.Where(store_.q().Job.ID.Eq(id)).First()->Enabled, true);

  EXPECT_EQ(Do("DELETE", path).status, 204);
  EXPECT_EQ(*store_.q().Job.Count(), 0);
  EXPECT_EQ(*store_.q().JobVariable.Count(), 0);
  EXPECT_EQ(Do("GET", "/runs").json["total"], 1);  // the runs stay
  // After the delete, each of these calls has to answer that the job is missing, including a
  // second delete.
  for (auto [method, suffix] : {std::pair{"DELETE", ""}, std::pair{"POST", "/enable"}, std::pair{"POST", "/disable"},
                                std::pair{"POST", "/runNow"}}) {
    auto a = Do(method, path + suffix);
    EXPECT_EQ(a.status, 500) << method << suffix;
    EXPECT_EQ(a.json.value("message", ""), "Job not found") << method << suffix;
  }
  // Five rows for five successful calls. The repeated enable has its own row, and the four calls
  // on the deleted job have none.
  EXPECT_THAT(Activity(), ElementsAre(HasSubstr("Created job | nightly"), HasSubstr("Disabled job | nightly"),
                                      HasSubstr("Enabled job | nightly"), HasSubstr("Enabled job | nightly"),
                                      HasSubstr("Deleted job | nightly")));
}

TEST_F(JobsTest, RunNowHandsTheJobToTheRunner) {
  std::int64_t id = Create(R"({"name":"nightly","action_id":1,"connection_id":1,"enabled":false,"schedule":{}})");
  std::string path = "/jobs/" + std::to_string(id) + "/runNow";

  // SetUp builds the runner without starting it, so the enqueue is refused and its error text
  // arrives in details.
  auto a = Do("POST", path);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.json["message"], "Failed to queue job run");
  EXPECT_EQ(a.json["details"], base::Json::array({"job runner not started"}));

  StartRunner();
  a = Do("POST", path, "", {{"X-Test-User", "7"}});  // a disabled job runs on demand too
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["status"], "queued");
  std::string runID = a.json["runId"];
  // Waits until the run is held at the gate. The job is then certain to be still running when the
  // second request comes, which makes the refusal below independent of timing.
  gate_.AwaitWaiting(1);
  auto run = store_.q().JobRun.Where(store_.q().JobRun.RunUID.Eq(runID)).First();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->TriggeredBy, 7);
  EXPECT_EQ(run->TriggerSource, "manual");

  a = Do("POST", path);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.json["details"], base::Json::array({"cannot enqueue job: job is already queued or running"}));
  // The header's user 7 is named in the activity row as well as in the run. Neither refused
  // request, before the start or during the run, left a row.
  EXPECT_THAT(Activity(), ElementsAre(HasSubstr("Created job"), "7 Manual job run | nightly | 127.0.0.1 | jobs-test/1"));
}

TEST_F(JobsTest, RunNowOnAFullQueue) {
  StartRunner(1);
  // One run executing, then as many queued as the queue holds.
  std::vector<std::int64_t> jobs;
  // Two more than the queue holds: with a size of 3, job 0 executes, jobs 1 to 3 wait and job 4 is
  // refused. They are different jobs because one that is queued or running cannot be queued again.
  for (std::size_t i = 0; i < jobrun::JobRunner::queueSize + 2; ++i) {
    jobs.push_back(::orvalis::jobrun::testing::AddJob(store_.q(), "j" + std::to_string(i)));
  }
  ASSERT_EQ(Do("POST", "/jobs/" + std::to_string(jobs[0]) + "/runNow").status, 200);
  // Must come before the loop. Until the single worker has taken job 0, that run may still fill a
  // queue place, and the last enqueue below would fail.
  gate_.AwaitWaiting(1);
  for (std::size_t i = 1; i <= jobrun::JobRunner::queueSize; ++i) {
    ASSERT_TRUE(runner_->EnqueueJobRun(jobs[i], 0));
  }
  auto a = Do("POST", "/jobs/" + std::to_string(jobs.back()) + "/runNow");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.json["details"], base::Json::array({"job queue is full"}));
  // Releases the held run, which has kept the only worker busy and the queue full until here.
  gate_.Open();
}

}  // namespace
}  // namespace orvalis::ovrestapi::testing
