// The run list, the run detail, the progress views, cancel and rerun.

#include <algorithm>
#include <set>

#include "ovrestapi/jobs_test_fixture.h"

namespace orvalis::ovrestapi::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// Adds one helper to the jobs fixture. Tests that care about order read the items themselves,
// because RunIDs throws the order away.
class RunsTest : public JobsApiTest {
 protected:
  // Returns a set, so page order and repeated ids are lost. The filter test also compares `total`
  // with the expected count.
  std::set<std::string> RunIDs(const base::Json& page) {
    std::set<std::string> ids;
    for (const auto& item : page["items"]) ids.insert(item["runId"]);
    return ids;
  }
};

TEST_F(RunsTest, ListFilters) {
  // An unset `started` leaves StartedAt as AddRun made it, and the started_from and started_to
  // cases rely on such a run never matching. `message` is assigned even when empty.
  auto add = [&](std::int64_t job, const std::string& uid, const std::string& name, const std::string& status,
                 const std::string& queued, std::optional<std::string> started, std::optional<std::string> message) {
    AddRun(job, uid, [&](db::models::JobRun& r) {
      r.JobName = name;
      r.Status = status;
      r.QueuedAt = T(queued);
      if (started) r.StartedAt = T(*started);
      r.Message = message;
    });
  };
  // The rows differ where the filters need it: one message holds a literal percent sign, one job
  // name ends in `_x` while its neighbour is plain "backup", and only bbbb-0001 has not started.
  add(1, "aaaa-0001", "Nightly Load", "success", "2026-03-01T10:00:00Z", "2026-03-01T10:00:05Z", "ok");
  add(1, "aaaa-0002", "Nightly Load", "error", "2026-03-02T10:00:00Z", "2026-03-02T10:00:05Z", "disk 100% full");
  add(2, "bbbb-0001", "backup", "queued", "2026-03-03T10:00:00Z", std::nullopt, std::nullopt);
  add(2, "bbbb-0002", "backup_x", "success", "2026-03-04T10:00:00Z", "2026-03-04T10:00:01Z", "copied");
  // The `q` text ignores case and is looked for in the run id, job name, status and message, while
  // `status` must match exactly. Time bounds include their own instant: 12:00+02:00 is 10:00Z,
  // when aaaa-0002 was queued, so it stays in, and one nanosecond later drops it. A value that
  // cannot be parsed, such as `1x` or `yesterday`, turns its filter off instead of failing the
  // request.
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"aaaa-0001", "aaaa-0002", "bbbb-0001", "bbbb-0002"}},
      {"?job_id=1", {"aaaa-0001", "aaaa-0002"}},
      {"?job_id=%201%20", {"aaaa-0001", "aaaa-0002"}},
      {"?job_id=1x", {"aaaa-0001", "aaaa-0002", "bbbb-0001", "bbbb-0002"}},  // ignored
      {"?status=error", {"aaaa-0002"}},
      {"?status=ERROR", {}},
      {"?q=ERROR", {"aaaa-0002"}},
      {"?q=nightly&job_id=1", {"aaaa-0001", "aaaa-0002"}},
      {"?q=nightly&job_id=2", {}},
      {"?q=%25", {"aaaa-0001", "aaaa-0002", "bbbb-0001", "bbbb-0002"}},
      {"?q=100%25", {"aaaa-0002"}},
      {"?q=backup_", {"bbbb-0002"}},
      {"?q=p_x", {"bbbb-0002"}},     // `_` is any one character...
      {"?q=ku_", {"bbbb-0001", "bbbb-0002"}},  // ...and may match one
      {"?q=COPIED&status=success", {"bbbb-0002"}},
      {"?since=2026-03-02T10:00:00Z", {"aaaa-0002", "bbbb-0001", "bbbb-0002"}},
      {"?since=2026-03-02T12:00:00%2B02:00", {"aaaa-0002", "bbbb-0001", "bbbb-0002"}},  // the same instant
      {"?since=2026-03-02T12:00:00.000000001%2B02:00", {"bbbb-0001", "bbbb-0002"}},
      {"?since=yesterday", {"aaaa-0001", "aaaa-0002", "bbbb-0001", "bbbb-0002"}},
      {"?until=2026-03-02T10:00:00Z", {"aaaa-0001", "aaaa-0002"}},
      {"?until=2026-03-02T05:00:00-05:00&q=aaaa", {"aaaa-0001", "aaaa-0002"}},
      {"?started_from=2026-03-01T00:00:00Z", {"aaaa-0001", "aaaa-0002", "bbbb-0002"}},
      {"?started_to=2026-03-03T00:00:00Z", {"aaaa-0001", "aaaa-0002"}},
      {"?started_to=2026-03-09T00:00:00Z&q=bbbb", {"bbbb-0002"}},
  };
  for (const auto& c : cases) {
    auto a = Do("GET", "/runs" + c.query);
    ASSERT_EQ(a.status, 200) << c.query << a.body;
    EXPECT_THAT(RunIDs(a.json), UnorderedElementsAreArray(c.want)) << c.query;
    EXPECT_EQ(a.json["total"], c.want.size()) << c.query;
  }
}

TEST_F(RunsTest, ListPagingAndEntries) {
  std::vector<db::models::JobRun> runs;
  // Sixty runs exceed the default page of 50, so a fallback to the default shows up in the item
  // count. They are queued one minute apart, which makes r059 the newest.
  for (int i = 0; i < 60; ++i) {
    db::models::JobRun r;
    r.RunUID = fmt::format("r{:03d}-0000", i);
    r.JobID = 1;
    r.Status = "success";
    r.QueuedAt = T("2026-03-01T00:00:00Z") + std::chrono::minutes(i);
    runs.push_back(r);
  }
  ASSERT_TRUE(store_.q().JobRun.Create(runs));
  // A limit counts only from 1 to 200. Anything else, even one with a leading space, becomes 50
  // and is not clamped, so 201 gives 50 items and not 200. A negative offset acts as 0. Offset 58
  // leaves the two oldest runs, r001 and r000.
  struct Case {
    std::string query;
    std::size_t items;
    std::string first;
  } cases[] = {
      {"", 50, "r059-0000"},         {"?limit=0", 50, "r059-0000"},  {"?limit=201", 50, "r059-0000"},
      {"?limit=abc", 50, "r059-0000"}, {"?limit=%2010", 50, "r059-0000"}, {"?limit=7", 7, "r059-0000"},
      {"?limit=200", 60, "r059-0000"}, {"?offset=-1&limit=3", 3, "r059-0000"}, {"?offset=58", 2, "r001-0000"},
      {"?offset=60", 0, ""},
  };
  for (const auto& c : cases) {
    auto a = Do("GET", "/runs" + c.query);
    EXPECT_EQ(a.json["items"].size(), c.items) << c.query;
    // The total counts all matching runs, not the page, so it stays 60 even when the offset is
    // past the end.
    EXPECT_EQ(a.json["total"], 60) << c.query;
    // The page at offset 60 has no first item to read, which its empty `first` marks.
    if (!c.first.empty()) {
      EXPECT_EQ(a.json["items"][0]["runId"], c.first) << c.query;
    }
  }

  // From 0 s to 1.9999 s is 1999.9 ms, reported as 1999. The reversed pair gives -1999, where
  // rounding down would give -2000. If either end is missing the duration is null, not 0.
  struct Duration {
    std::optional<std::string> started, finished;
    base::Json want;
  } durations[] = {
      {"2026-04-01T00:00:00Z", "2026-04-01T00:00:01.9999Z", 1999},
      {"2026-04-01T00:00:01.9999Z", "2026-04-01T00:00:00Z", -1999},  // truncated toward zero
      {"2026-04-01T00:00:00Z", std::nullopt, nullptr},
      {std::nullopt, "2026-04-01T00:00:00Z", nullptr},
  };
  for (std::size_t i = 0; i < std::size(durations); ++i) {
    const auto& d = durations[i];
    std::string uid = fmt::format("dur{}-0000", i);
    AddRun(9, uid, [&](db::models::JobRun& r) {
      if (d.started) r.StartedAt = T(*d.started);
      if (d.finished) r.FinishedAt = T(*d.finished);
      r.TriggeredBy = 4;
      r.TriggerSource = "manual";
    });
    // The search text is the run's full id, so items[0] is the run just added and not one from an
    // earlier round.
    auto entry = Do("GET", "/runs?job_id=9&q=" + uid).json["items"][0];
    EXPECT_EQ(entry["durationMs"], d.want) << uid;
    // Pins the number of fields in a list entry, so adding or dropping one must be matched here.
    EXPECT_EQ(entry.size(), 12u);
    EXPECT_EQ(entry["triggerSource"], "manual");
  }
}

// Small pages are picked per status and deep ones in one sorted pass; both
// must give the newest runs first whatever their status, also one the
// store's check would refuse today.
TEST_F(RunsTest, PagesAreNewestFirstAcrossStatuses) {
  const std::vector<std::string> statuses = {"success", "error", "queued", "running", "canceled", "cancelled"};
  std::vector<db::models::JobRun> runs;
  // Since 41 is prime, i * 17 % 41 gives each minute from 0 to 40 exactly once: i = 1, 2, 3 are
  // queued at minutes 17, 34 and 10. No two runs tie, so the expected order is unique. The index i
  // * 5 % 6 likewise walks through all six statuses.
  for (int i = 0; i < 41; ++i) {
    db::models::JobRun r;
    r.RunUID = fmt::format("run-{:02d}", i);
    r.JobID = 1 + i % 2;
    r.JobName = i % 3 ? "hourly" : "nightly";
    r.Status = statuses[static_cast<std::size_t>(i * 5 % 6)];
    r.QueuedAt = T("2026-03-01T00:00:00Z") + std::chrono::minutes(i * 17 % 41);  // not in key order
    runs.push_back(r);
  }
  ASSERT_TRUE(store_.q().JobRun.Create(runs));
  // The newest run has a status outside the known ones.
  db::models::JobRun legacy;
  // This object only feeds the expected list; the row itself is written by the SQL below. The two
  // must agree on id, job name and time. 00:40:30 is half a minute after the newest generated run.
  legacy.RunUID = "run-legacy";
  legacy.JobName = "nightly";
  legacy.QueuedAt = T("2026-03-01T00:40:30Z");
  ASSERT_TRUE(store_.pool().Write([&](db::Conn& conn) -> base::Status {
    // SQLite would refuse the status 'skipped' under the table's CHECK, so checking is switched
    // off on this connection for the one insert. It is switched on again before the insert's
    // result is looked at, so a failed insert does not leave it off.
    if (auto r = conn.Exec("PRAGMA ignore_check_constraints = ON"); !r) return base::Fail(r.error());
    auto inserted = conn.Exec(
        "INSERT INTO job_runs (run_uid, job_id, job_name, queued_at, status) VALUES ('run-legacy', 1, 'nightly', ?, 'skipped')",
        {db::Bind(*legacy.QueuedAt)});
    (void)conn.Exec("PRAGMA ignore_check_constraints = OFF");
    return inserted ? base::Ok() : base::Fail(inserted.error());
  }));
  runs.push_back(legacy);

  // Sorting must come after the legacy run is appended and before the case table is built, because
  // the table calls `want`, which reads `runs` in this order.
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return *a.QueuedAt > *b.QueuedAt; });
  // Works out the expected page in plain code: filter, then skip, then take. Only runs that pass
  // `keep` count towards the offset, so offset 5 with `nightly` skips five nightly runs, not five
  // runs of any name.
  auto want = [&](const std::function<bool(const db::models::JobRun&)>& keep, std::size_t offset, std::size_t limit) {
    std::vector<std::string> ids;
    std::size_t skipped = 0;
    for (const auto& r : runs) {
      if (!keep(r)) continue;
      if (skipped++ < offset) continue;
      if (ids.size() < limit) ids.push_back(*r.RunUID);
    }
    return ids;
  };
  auto all = [](const db::models::JobRun&) { return true; };
  auto nightly = [](const db::models::JobRun& r) { return r.JobName == "nightly"; };
  // There are 42 runs, so offset 20 with limit 20 stops two short of the end. Fifteen are nightly,
  // the 14 with i divisible by 3 plus the legacy one, so offset 12 with limit 50 yields the last
  // three.
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"?limit=3", want(all, 0, 3)},
      {"?limit=4&offset=5", want(all, 5, 4)},
      {"?limit=20&offset=20", want(all, 20, 20)},  // deep: one sorted pass
      {"?limit=2&q=nightly", want(nightly, 0, 2)},
      {"?limit=2&offset=1&q=nightly", want(nightly, 1, 2)},
      {"?limit=10&offset=5&q=nightly", want(nightly, 5, 10)},
      {"?limit=50&offset=12&q=nightly", want(nightly, 12, 50)},
  };
  for (const auto& c : cases) {
    auto a = Do("GET", "/runs" + c.query);
    ASSERT_EQ(a.status, 200) << c.query << a.body;
    // Collected in a vector and not through RunIDs, because the order is what is being checked.
    std::vector<std::string> got;
    for (const auto& item : a.json["items"]) got.push_back(item["runId"]);
    EXPECT_EQ(got, c.want) << c.query;
  }
  EXPECT_EQ(Do("GET", "/runs?limit=1").json["items"][0]["runId"], "run-legacy");
}

TEST_F(RunsTest, DetailCarriesStepsTheirOutputAndEvents) {
  std::optional<std::int64_t> shellID = AddShellConnection("box");
  std::int64_t action = AddAction("restart", "shell");
  std::int64_t runID = AddRun(1, "dddd-0001", [&](db::models::JobRun& r) {
    r.ActionID = action;
    r.ShellConnectionID = shellID;
    r.ConnectionID = 777;  // a database connection that does not exist
    r.Summary = base::Json{{"steps", 3}};
  });
  // Stores one finished step and returns the id that Create filled in. Output rows and events
  // refer to that id, not to the step's order.
  auto step = [&](int order, const std::string& name) {
    db::models::JobRunStep s;
    s.RunID = runID;
    s.StepOrder = order;
    s.StepName = name;
    s.Status = "success";
    EXPECT_TRUE(store_.q().JobRunStep.Create(s));
    return s.ID.value_or(0);
  };
  // The sql step gets no output row, which makes it the case without output fields in the answer.
  std::int64_t sql = step(1, "sql"), shell = step(2, "shell"), web = step(3, "web");
  db::models::JobRunShellIo io;
  io.StepID = shell;
  io.StdoutText = "hello";
  io.StdoutTruncated = true;
  ASSERT_TRUE(store_.q().JobRunShellIo.Create(io));
  db::models::JobRunWebtaskIo wio;
  wio.StepID = web;
  wio.RequestURL = "https://example.com/x";
  wio.ResponseStatus = 200;
  wio.ResponseHeaders = base::Json{{"Content-Type", "text/plain"}};
  ASSERT_TRUE(store_.q().JobRunWebtaskIo.Create(wio));
  // The first three events carry a step id and the last two none. Only events 0 and 4 have their
  // step checked, so sql + i need not name a real step for the others. The one-second spacing
  // gives events_since an exact instant to cut at.
  for (int i = 0; i < 5; ++i) {
    db::models::JobRunEvent e;
    e.RunID = runID;
    e.StepID = i < 3 ? std::optional<std::int64_t>(sql + i) : std::nullopt;
    e.CreatedAt = T("2026-03-10T10:00:00Z") + std::chrono::seconds(i);
    e.Kind = "info";
    e.Message = "event " + std::to_string(i);
    ASSERT_TRUE(store_.q().JobRunEvent.Create(e));
  }

  // The encoded spaces around the id are trimmed before the lookup.
  auto a = Do("GET", "/runs/%20dddd-0001%20");
  ASSERT_EQ(a.status, 200) << a.body;
  const auto& steps = a.json["steps"];
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].size(), 21u);  // a SQL step: neither kind of output
  // An output row adds eight fields to the 21 of a plain step, for a shell step and a web step
  // alike. Fields of the other kind are left out, not sent as null.
  EXPECT_EQ(steps[1].size(), 29u);
  EXPECT_EQ(steps[1]["stdoutText"], "hello");
  EXPECT_EQ(steps[1]["stdoutTruncated"], true);
  EXPECT_EQ(steps[1]["stderrTruncated"], false);
  // Within its own kind an unset text is present as null, unlike the fields of the other kind.
  EXPECT_EQ(steps[1]["stderrText"], nullptr);
  EXPECT_FALSE(steps[1].contains("requestUrl"));
  EXPECT_EQ(steps[2].size(), 29u);
  EXPECT_EQ(steps[2]["responseHeaders"], base::Json({{"Content-Type", "text/plain"}}));
  EXPECT_FALSE(steps[2].contains("stdoutText"));

  const auto& run = a.json["run"];
  EXPECT_EQ(run["actionName"], "restart");
  EXPECT_EQ(run["connectionName"], "box");  // no kind: 777 names no database connection, then the shell one
  EXPECT_EQ(run["summary"], base::Json({{"steps", 3}}));
  // The duration belongs to the list entries; the detail view does not carry it.
  EXPECT_FALSE(run.contains("durationMs"));
  EXPECT_EQ(a.json["events"].size(), 5u);
  EXPECT_EQ(a.json["events"][0]["stepId"], sql);
  EXPECT_EQ(a.json["events"][4]["stepId"], nullptr);

  // Invalid paging values are ignored, including a limit with a leading space. 12:00:03+02:00 is
  // 10:00:03Z, the time of event 3, and the bound includes it. A page past the end makes `events`
  // null and not an empty array.
  struct Page {
    std::string query;
    std::vector<std::string> messages;  // empty: events is null
  } pages[] = {
      {"?events_limit=2", {"event 0", "event 1"}},
      {"?events_limit=2&events_offset=3", {"event 3", "event 4"}},
      {"?events_offset=5", {}},
      {"?events_limit=0&events_offset=-2", {"event 0", "event 1", "event 2", "event 3", "event 4"}},
      {"?events_limit=%202", {"event 0", "event 1", "event 2", "event 3", "event 4"}},
      {"?events_since=2026-03-10T12:00:03%2B02:00", {"event 3", "event 4"}},
      {"?events_since=soon", {"event 0", "event 1", "event 2", "event 3", "event 4"}},
  };
  for (const auto& p : pages) {
    auto events = Do("GET", "/runs/dddd-0001" + p.query).json["events"];
    if (p.messages.empty()) {
      EXPECT_EQ(events, nullptr) << p.query;
      continue;
    }
    std::vector<std::string> got;
    for (const auto& e : events) got.push_back(e["message"]);
    EXPECT_EQ(got, p.messages) << p.query;
  }
}

TEST_F(RunsTest, ConnectionNameFollowsTheRunsKind) {
  std::optional<std::int64_t> shellID = AddShellConnection("box");
  // Must be stored before the case table is built, since the table copies dc.ID, which Create
  // fills in.
  db::models::DbConnection dc;
  dc.Name = "warehouse";
  dc.Driver = "sqlite";
  dc.Dsn = "";
  dc.AutoCheckEnabled = 0;
  dc.AutoCheckIntervalSeconds = 0;
  dc.Enabled = true;
  ASSERT_TRUE(store_.q().DbConnection.Create(dc));
  // A set kind decides alone which of the two ids is looked up. Without a kind the database
  // connection is tried first and the shell one after it, so the unknown database id 999 still
  // ends at "box".
  struct Case {
    std::string uid;
    std::optional<std::string> kind;
    std::optional<std::int64_t> db, shell;
    base::Json want;  // null: no connectionName
  } cases[] = {
      {"kind-0001", "shell", dc.ID, shellID, "box"},
      {"kind-0002", "shell", dc.ID, 999, nullptr},  // a deleted shell connection: nothing else is tried
      {"kind-0003", "database", dc.ID, shellID, "warehouse"},
      {"kind-0004", std::nullopt, std::nullopt, shellID, "box"},
      {"kind-0005", std::nullopt, 999, shellID, "box"},
  };
  for (const auto& c : cases) {
    AddRun(1, c.uid, [&](db::models::JobRun& r) {
      r.ConnectionKind = c.kind;
      r.ConnectionID = c.db;
      r.ShellConnectionID = c.shell;
    });
    auto run = Do("GET", "/runs/" + c.uid).json["run"];
    // A missing field is read as null here, so one expected value covers both a found and an
    // absent name.
    EXPECT_EQ(run.contains("connectionName") ? run["connectionName"] : base::Json(nullptr), c.want) << c.uid;
  }
  // An id of spaces is empty once trimmed and is refused with 400 before any lookup, while a
  // well-formed unknown id gives 404. The detail, progress, cancel and rerun routes must all agree
  // on this.
  for (auto [path, status, message] : {std::tuple{"/runs/%20%20", 400, "invalid runId"},
                                       std::tuple{"/runs/nope-0000", 404, "run not found"}}) {
    for (std::string suffix : {"", "/progress"}) {
      auto a = Do("GET", std::string(path) + suffix);
      EXPECT_EQ(a.status, status) << path << suffix;
      EXPECT_EQ(a.json["message"], message) << path << suffix;
    }
    for (std::string suffix : {"/cancel", "/rerun"}) {
      auto a = Do("POST", std::string(path) + suffix);
      EXPECT_EQ(a.status, status) << path << suffix;
      EXPECT_EQ(a.json["message"], message) << path << suffix;
    }
  }
}

TEST_F(RunsTest, LiveAndRebuiltProgressOfOneRun) {
  std::int64_t job = Create(R"({"name":"steps","action_id":1,"connection_id":1,"schedule":{}})");
  // Reports two steps to the progress tracker under indexes 0 and 1, as a real execution would.
  // The live view repeats these indexes, while the rebuilt view uses the stored step orders, which
  // start at 1.
  execute_ = [this](const base::Context&, std::int64_t jobID, const std::string& run) -> execution::RunOutcome {
    progress_.OnStepStarted(jobID, run, 0, "first");
    progress_.OnStepFinished(jobID, run, 0, "first", "success", "fine", base::Json{{"rows", 1}});
    progress_.OnStepStarted(jobID, run, 1, "second");
    progress_.OnStepFinished(jobID, run, 1, "second", "success", "", std::nullopt);
    return {"success", "completed", {}};
  };
  StartRunner();
  std::string runID = Do("POST", "/jobs/" + std::to_string(job) + "/runNow").json["runId"];
  // Waits up to about five seconds for the run to finish on the runner's thread. Running out of
  // time is not an error here; the status check below then fails.
  for (int i = 0; i < 500 && progress_.GetRunProgress(runID).snapshot.Status != "success"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto live = Do("GET", "/runs/" + runID + "/progress?events_limit=1");
  ASSERT_EQ(live.status, 200);
  EXPECT_EQ(live.json["snapshot"]["currentStep"], 1);  // counted from 0
  EXPECT_EQ(live.json["snapshot"]["status"], "success");
  EXPECT_EQ(live.json["events"].size(), 7u);  // events_limit has no effect
  EXPECT_EQ(live.json["events"][0]["type"], "RunQueued");
  EXPECT_EQ(live.json["events"][2]["stepIndex"], 0);

  // The buffer's expiry is set just after the finish is reported.
  for (int i = 0; i < 500 && progress_.GetRunProgress(runID).found; ++i) {
    // Passing a time 31 minutes ahead lets the buffer expire without waiting for it. The call is
    // repeated because an early one may find no expiry set yet. Once the buffer is gone, the next
    // request has to be answered from the stored rows.
    progress_.ExpireDue(clock_.Now() + std::chrono::minutes(31));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto rebuilt = Do("GET", "/runs/" + runID + "/progress");
  ASSERT_EQ(rebuilt.status, 200) << rebuilt.body;
  const auto& snap = rebuilt.json["snapshot"];
  EXPECT_EQ(snap["runId"], runID);
  EXPECT_EQ(snap["jobId"], job);
  EXPECT_EQ(snap["status"], "success");
  EXPECT_EQ(snap["currentStep"], 2);  // the last step's stored order, counted from 1
  EXPECT_EQ(snap["currentStepName"], "second");
  EXPECT_EQ(snap["message"], "completed");
  std::vector<std::string> keys;
  for (const auto& [k, v] : snap.items()) keys.push_back(k);
  const auto& events = rebuilt.json["events"];
  ASSERT_FALSE(events.empty());
  // Rebuilt events carry the stored kind, such as "info", where the live view has names like
  // "RunQueued".
  EXPECT_EQ(events[0]["type"], "info");
  EXPECT_EQ(events[0]["stepIndex"], 1);
  EXPECT_EQ(events[0]["stepName"], "first");
  EXPECT_EQ(events.back()["message"], "completed");
  // An event that belongs to the run and not to a step leaves the index out instead of sending
  // null.
  EXPECT_FALSE(events.back().contains("stepIndex"));
  // Both sides are parsed so that instants are compared, not the way they are written.
  EXPECT_EQ(base::ParseRFC3339(snap["updatedAt"].get<std::string>()),
            base::ParseRFC3339(events.back()["ts"].get<std::string>()));
  // The answer keeps the snapshot's field order.
  EXPECT_THAT(rebuilt.body, ::testing::HasSubstr(R"({"runId":")"));
  EXPECT_THAT(rebuilt.body, ::testing::StartsWith(R"({"events":[)"));
}

TEST_F(RunsTest, RebuiltViewPagesTheOldestEvents) {
  // AddRun only writes a row and the runner never sees this run, so there is no live buffer and
  // the view is rebuilt from the store even though the status says running.
  std::int64_t runID = AddRun(1, "eeee-0001", [&](db::models::JobRun& r) { r.Status = "running"; });
  for (int order : {1, 2, 3}) {
    db::models::JobRunStep s;
    s.RunID = runID;
    s.StepOrder = order;
    s.StepName = "s" + std::to_string(order);
    // Only the middle step runs, so a view that took the last or the first step would be caught.
    s.Status = order == 2 ? "running" : "queued";
    ASSERT_TRUE(store_.q().JobRunStep.Create(s));
  }
  std::vector<db::models::JobRunEvent> events;
  // 250 events lie between the default page of 200 and the largest allowed limit of 1000, so the
  // two can be told apart.
  for (int i = 0; i < 250; ++i) {
    db::models::JobRunEvent e;
    e.RunID = runID;
    e.CreatedAt = T("2026-03-10T10:00:00Z") + std::chrono::seconds(i);
    e.Kind = "info";
    events.push_back(e);
  }
  ASSERT_TRUE(store_.q().JobRunEvent.Create(events));
  // The limit is valid from 1 to 1000; 0 and 1001 fall back to 200 and are not clamped.
  struct Case {
    std::string query;
    std::size_t count;
  } cases[] = {{"", 200}, {"?events_limit=1000", 250}, {"?events_limit=1001", 200}, {"?events_limit=0", 200},
               {"?events_limit=7", 7}};
  for (const auto& c : cases) {
    auto a = Do("GET", "/runs/eeee-0001/progress" + c.query);
    ASSERT_EQ(a.json["events"].size(), c.count) << c.query;
    // The update time follows the last event on the page, not the run's last event. A limit of 7
    // ends at event 6, so it is 10:00:06, and the default of 200 ends at event 199, so it is
    // 10:03:19.
    EXPECT_EQ(base::ParseRFC3339(a.json["snapshot"]["updatedAt"].get<std::string>()),
              T("2026-03-10T10:00:00Z") + std::chrono::seconds(c.count - 1))
        << c.query;
    EXPECT_EQ(a.json["snapshot"]["currentStep"], 2) << c.query;  // the first running step
    EXPECT_FALSE(a.json["snapshot"].contains("startedAt"));
  }
  // With neither steps nor events the view leaves out the current step and takes its update time
  // from when the run was queued. Its events are an empty array, where the detail view gives null.
  AddRun(1, "ffff-0001");
  auto empty = Do("GET", "/runs/ffff-0001/progress").json;
  EXPECT_EQ(empty["events"], base::Json::array());
  EXPECT_FALSE(empty["snapshot"].contains("currentStep"));
  EXPECT_EQ(empty["snapshot"]["updatedAt"], "2026-03-10T12:30:15Z");  // queued_at
}

TEST_F(RunsTest, CancelAndRerun) {
  std::int64_t job = Create(R"({"name":"slow","action_id":1,"connection_id":1,"schedule":{}})");
  std::int64_t other = Create(R"({"name":"waiting","action_id":1,"connection_id":1,"schedule":{}})");
  // The executor ignores the cancel until the gate opens, so the run is still executing at the second one.
  execute_ = [this](const base::Context&, std::int64_t, const std::string&) -> execution::RunOutcome {
    // Waits on a background context, not the one the run was given, so a cancel cannot end the
    // wait.
    gate_.Wait(base::Context::Background());
    return {"success", "completed", {}};
  };
  AddRun(job, "unkn-0001", [](db::models::JobRun& r) { r.Status = "running"; });  // the runner knows nothing of it
  // The second job must stay queued while the first sits at the gate, since the cancel of a queued
  // run is checked below; hence a runner started with 1.
  StartRunner(1);
  std::string running = Do("POST", "/jobs/" + std::to_string(job) + "/runNow").json["runId"];
  // Returns once the executor has reached the gate. Without it the requests below could find the
  // first run still queued and be refused.
  gate_.AwaitWaiting(1);
  std::string queued = Do("POST", "/jobs/" + std::to_string(other) + "/runNow").json["runId"];

  const std::string refused = "run is not currently running or could not be cancelled";
  // Cancel needs a run that is executing in this runner. A queued run does not qualify, nor does a
  // row that merely says running.
  for (const auto& id : {queued, std::string("unkn-0001")}) {
    auto a = Do("POST", "/runs/" + id + "/cancel");
    EXPECT_EQ(a.status, 400) << id;
    EXPECT_EQ(a.json["message"], refused) << id;
  }
  // A job can have only one run queued or running, so a rerun is refused while the first run
  // lasts, and the runner's reason is passed on in `details`.
  auto rerun = Do("POST", "/runs/" + running + "/rerun");
  EXPECT_EQ(rerun.status, 500);
  EXPECT_EQ(rerun.json["message"], "failed to queue rerun");
  EXPECT_EQ(rerun.json["details"], base::Json::array({"cannot enqueue job: job is already queued or running"}));

  // A cancel only records a request, so it succeeds again for as long as the run has not ended.
  for (int i = 0; i < 2; ++i) {  // twice while it runs
    auto a = Do("POST", "/runs/" + running + "/cancel");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json, base::Json({{"runId", running}, {"status", "cancellationRequested"}}));
  }
  // Lets both runs through the gate. The second can only succeed after the first has made room for
  // it, so waiting for the second also ensures that the first is over.
  gate_.Open();
  for (int i = 0; i < 500 && progress_.GetRunProgress(queued).snapshot.Status != "success"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Do("POST", "/runs/" + running + "/cancel").status, 400);  // finished

  // A rerun by the setup administrator records no trigger.
  rerun = Do("POST", "/runs/" + running + "/rerun", "", {{"X-Test-User", "0"}});
  ASSERT_EQ(rerun.status, 200) << rerun.body;
  EXPECT_EQ(rerun.json["status"], "queued");
  auto row = store_.q().JobRun.Where(store_.q().JobRun.RunUID.Eq(rerun.json["runId"].get<std::string>())).First();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->JobID, job);
  // User 0 has to be stored as no user at all, not as the number 0.
  EXPECT_EQ(row->TriggeredBy, std::nullopt);
  EXPECT_EQ(row->TriggerSource, std::nullopt);
  // The match is exact: two creations and two manual runs. Neither the accepted cancels nor the
  // rerun adds an entry.
  EXPECT_THAT(Activity(), ElementsAre(::testing::HasSubstr("Created job"), ::testing::HasSubstr("Created job"),
                                      ::testing::HasSubstr("Manual job run"), ::testing::HasSubstr("Manual job run")));
}

}  // namespace
}  // namespace orvalis::ovrestapi::testing
