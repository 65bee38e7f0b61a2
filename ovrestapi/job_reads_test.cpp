// The job list, one job and the runs of one job, with a fake clock and the
// server zone Europe/Berlin.

#include <tuple>

#include "ovrestapi/jobs_test_fixture.h"

namespace orvalis::ovrestapi::testing {
namespace {

using ::testing::ElementsAre;

// Jobs are created through the POST route and read back through the GET routes, so the tests rely
// on the write path's defaults as well as on the reads. Only states that route cannot produce are
// written straight to the store.
class JobReadsTest : public JobsApiTest {
 protected:
  // Name and schedule are pasted into the body unescaped: the name must need no JSON escaping and
  // the schedule must itself be JSON text. No target_kind is sent, so createJob falls back to
  // "database", which is why connection_id has to be non-zero.
  std::int64_t Job(const std::string& name, const std::string& schedule, bool enabled = true) {
    return Create(R"({"name":")" + name + R"(","action_id":1,"connection_id":1,"enabled":)" +
                  (enabled ? "true" : "false") + R"(,"schedule":)" + schedule + "}");
  }
  // The status is dropped here, so a read that fails shows up only as a mismatch in the keys a
  // test looks at.
  base::Json Get(std::int64_t id) { return Do("GET", "/jobs/" + std::to_string(id)).json; }
};

// The clock reads 2026-03-10T12:30:15Z (13:30 in Berlin, before summer time).
TEST_F(JobReadsTest, NextRunAt) {
  const std::string everyMinute = R"({"kind":"recurring","mode":"cron","cron":"* * * * *","startAt":"2026-01-01T00:00:00Z"})";
  // The instant and its written offset are checked apart, since one instant has many spellings.
  // Daily at nine in Berlin: the clock stands at 13:30 there, today's run is over, and the next is
  // 09:00+01:00 on the 11th, which is 08:00Z. The single run at 14:30+02:00 is 12:30:00Z, 15
  // seconds before the clock, and still counts because its minute is not over.
  struct Case {
    std::string name;
    std::string schedule;
    bool enabled;
    std::optional<std::string> want;  // the instant, RFC 3339
    std::string suffix;               // how the answer writes its offset
  } cases[] = {
      {"manual", R"({"kind":"manual"})", true, std::nullopt, ""},
      {"a single run in the past", R"({"kind":"single","runAt":"2026-03-10T12:29:00Z"})", true, std::nullopt, ""},
      {"a single run this minute", R"({"kind":"single","runAt":"2026-03-10T14:30:00+02:00"})", true,
       "2026-03-10T12:30:00Z", "+02:00"},
      {"disabled", R"({"kind":"single","runAt":"2027-01-01T00:00:00Z"})", false, std::nullopt, ""},
      {"daily at nine, Berlin time", R"({"kind":"recurring","mode":"cron","cron":"TZ=Europe/Berlin 0 9 * * *","startAt":"2026-01-01T00:00:00+01:00"})",
       true, "2026-03-11T08:00:00Z", "+01:00"},
      {"every minute", everyMinute, true, "2026-03-10T12:30:00Z", "Z"},
      {"empty document", "{}", true, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto job = Get(Job(c.name, c.schedule, c.enabled));
    // Compared as parsed JSON, so spacing and key order in the stored text do not matter.
    EXPECT_EQ(job["schedule"], base::Json::parse(c.schedule)) << c.name;
    if (!c.want) {
      EXPECT_EQ(job["nextRunAt"], nullptr) << c.name;
      continue;
    }
    // An ASSERT, because the conversion to a string on the next line needs a string value.
    ASSERT_TRUE(job["nextRunAt"].is_string()) << c.name << ": " << job.dump();
    std::string text = job["nextRunAt"];
    EXPECT_EQ(base::ParseRFC3339(text), T(*c.want)) << c.name << ": " << text;
    EXPECT_TRUE(text.ends_with(c.suffix)) << c.name << ": " << text;
  }
}

TEST_F(JobReadsTest, SameMinuteRuleAndStoredTexts) {
  std::int64_t id = Job("every minute", R"({"kind":"recurring","mode":"cron","cron":"* * * * *","startAt":"2026-01-01T00:00:00Z"})");
  // The run falls into the minute the clock is in. Without it the answer would be 12:30:00Z, as in
  // the "every minute" case above; with it that minute is used up and 12:31:00Z comes next.
  AddRun(id, "aaaa-0001", [&](db::models::JobRun& r) {
    r.QueuedAt = T("2026-03-10T12:30:01Z");
    r.StartedAt = T("2026-03-10T12:30:02Z");
  });
  auto job = Get(id);
  EXPECT_EQ(base::ParseRFC3339(job["nextRunAt"].get<std::string>()), T("2026-03-10T12:31:00Z"));
  EXPECT_EQ(base::ParseRFC3339(job["lastRunAt"].get<std::string>()), T("2026-03-10T12:30:02Z"));

  // A text that is no document, and the "null" a failed schedule write left.
  for (std::string stored : {"null", "{not json", ""}) {
    // Written with plain SQL to get past the checks of createJob. Each pass overwrites the same
    // row, so the texts are tested one after another on one job.
    ASSERT_TRUE(store_.pool().Exec("UPDATE jobs SET schedule_json = ? WHERE id = ?", {stored, id}));
    job = Get(id);
    EXPECT_EQ(job["schedule"], nullptr) << stored;
    EXPECT_EQ(job["nextRunAt"], nullptr) << stored;
    auto list = Do("GET", "/jobs");
    // One unreadable schedule must not cost the caller the whole list; only that job's schedule
    // turns null.
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.json[0]["schedule"], nullptr) << stored;
  }
}

TEST_F(JobReadsTest, LastRunAtPrefersTheRunThatStartedLast) {
  std::int64_t none = Job("no runs", "{}");
  std::int64_t queuedOnly = Job("queued only", "{}");
  std::int64_t mixed = Job("mixed", "{}");
  // Neither run has started, so the later queue time, March 2nd, is the answer.
  AddRun(queuedOnly, "q-1", [&](auto& r) { r.QueuedAt = T("2026-03-01T10:00:00Z"); r.Status = "queued"; });
  AddRun(queuedOnly, "q-2", [&](auto& r) { r.QueuedAt = T("2026-03-02T10:00:00Z"); r.Status = "queued"; });
  AddRun(mixed, "m-1", [&](auto& r) {
    r.QueuedAt = T("2026-03-01T09:00:00Z");
    r.StartedAt = T("2026-03-01T09:00:01Z");
    r.FinishedAt = T("2026-03-01T09:05:00Z");
  });
  // Started an hour before m-1 and never finished, so m-1 still counts as the last run.
  AddRun(mixed, "m-2", [&](auto& r) {
    r.QueuedAt = T("2026-03-01T08:00:00Z");
    r.StartedAt = T("2026-03-01T08:00:01Z");
  });
  // Queued last of the three but never started: a waiting run does not displace one that has
  // started.
  AddRun(mixed, "m-3", [&](auto& r) { r.QueuedAt = T("2026-03-05T00:00:00Z"); r.Status = "queued"; });
  // Runs that started at the same instant: the one queued last, then the
  // one that finished last.
  std::int64_t tied = Job("tied", "{}");
  // All four start at 09:00. The latest queue time, 08:30, leaves t-2 and t-3, and of these t-3
  // finished later, at 09:20. t-4 finished last of all, at 09:40, but loses because it was queued
  // at 08:10.
  for (auto [uid, queued, finished] : {std::tuple{"t-1", "2026-03-01T08:00:00Z", "2026-03-01T09:30:00Z"},
                                       std::tuple{"t-2", "2026-03-01T08:30:00Z", "2026-03-01T09:10:00Z"},
                                       std::tuple{"t-3", "2026-03-01T08:30:00Z", "2026-03-01T09:20:00Z"},
                                       std::tuple{"t-4", "2026-03-01T08:10:00Z", "2026-03-01T09:40:00Z"}}) {
    AddRun(tied, uid, [&](auto& r) {
      r.QueuedAt = T(queued);
      r.StartedAt = T("2026-03-01T09:00:00Z");
      r.FinishedAt = T(finished);
    });
  }
  AddRun(tied, "t-5", [&](auto& r) { r.QueuedAt = T("2026-03-09T00:00:00Z"); r.Status = "queued"; });

  // The chosen run gives its finish time if it has one, as with 09:05 for m-1, and its queue time
  // if it never started. The test above covers the start time of a run still under way.
  std::map<std::int64_t, base::Json> want = {{none, nullptr},
                                             {queuedOnly, "2026-03-02T10:00:00Z"},
                                             {mixed, "2026-03-01T09:05:00Z"},
                                             {tied, "2026-03-01T09:20:00Z"}};
  auto list = Do("GET", "/jobs").json;
  ASSERT_EQ(list.size(), 4u);
  for (const auto& job : list) {
    std::int64_t id = job["id"];
    EXPECT_EQ(job["lastRunAt"], want[id]) << id;
    // The list and the single read must agree on the same job.
    EXPECT_EQ(Get(id)["lastRunAt"], want[id]) << id;
    EXPECT_FALSE(job.contains("variables"));
  }
}

TEST_F(JobReadsTest, ListIsNewestFirstWithTheJobKeys) {
  EXPECT_EQ(Do("GET", "/jobs").json, base::Json::array());
  std::int64_t first = Job("first", "{}");
  // Gives the two jobs different creation times, so that newest first has one possible order. It
  // also explains the 12:30:16Z below, one second past the fixture's 12:30:15Z.
  clock_.Advance(std::chrono::seconds(1));
  std::int64_t second = Job("second", "{}");
  auto list = Do("GET", "/jobs").json;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], second);
  EXPECT_EQ(list[1]["id"], first);
  std::vector<std::string> keys;
  for (const auto& [k, v] : list[0].items()) keys.push_back(k);
  // The match is exact and in alphabetical order: a key added to or dropped from the list answer
  // fails here.
  EXPECT_THAT(keys, ElementsAre("actionId", "alert_emails", "alert_phones", "connectionId", "createdAt", "description",
                                "enabled", "id", "lastRunAt", "name", "nextRunAt", "notes", "notify_include_output",
                                "notify_on_error", "notify_on_success", "schedule", "shellConnectionId", "targetKind",
                                "updatedAt", "webtaskConnectionId"));
  EXPECT_EQ(list[0]["createdAt"], "2026-03-10T12:30:16Z");
}

TEST_F(JobReadsTest, RunsOfOneJobPageAndFilter) {
  std::int64_t id = Job("busy", "{}");
  std::int64_t other = Job("other", "{}");
  // A run of another job, which must not be counted: the total below stays 205, not 206.
  AddRun(other, "oth-0001");
  std::vector<db::models::JobRun> runs;
  // 205 runs are more than the largest page of 200, so the cap shows.
  for (int i = 0; i < 205; ++i) {
    db::models::JobRun r;
    r.RunUID = fmt::format("r{:03d}-0000", i);
    r.JobID = id;
    // Errors are runs 0, 5, 10 up to 200, which makes 41, the newest being r200.
    r.Status = i % 5 == 0 ? "error" : "success";
    r.QueuedAt = T("2026-03-01T00:00:00Z") + std::chrono::minutes(i);
    r.TriggeredBy = i == 204 ? std::optional<std::int64_t>(3) : std::nullopt;
    runs.push_back(r);
  }
  ASSERT_TRUE(store_.q().JobRun.Create(runs));
  // This variable shares its name with the base namespace. A name before :: is never looked up as
  // a variable, so base::Json below still resolves.
  std::string base = "/jobs/" + std::to_string(id) + "/runs";
  // A limit of zero or one that is no number gives the default of 20, and a negative offset counts
  // as 0. The limit 012 gives 10 because the leading zero makes it octal. The status filter is
  // case-sensitive, so Success finds nothing.
  struct Case {
    std::string query;
    std::size_t items;
    std::int64_t total;
    std::string firstRun;
  } cases[] = {
      {"", 20, 205, "r204-0000"},
      {"?limit=0", 20, 205, "r204-0000"},
      {"?limit=abc", 20, 205, "r204-0000"},
      {"?limit=1000", 200, 205, "r204-0000"},
      {"?limit=5&offset=-3", 5, 205, "r204-0000"},
      {"?limit=5&offset=2", 5, 205, "r202-0000"},
      {"?limit=012", 10, 205, "r204-0000"},
      {"?offset=500", 0, 205, ""},
      {"?status=error", 20, 41, "r200-0000"},
      {"?status=Success", 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto a = Do("GET", base + c.query);
    ASSERT_EQ(a.status, 200) << c.query << a.body;
    EXPECT_EQ(a.json["items"].size(), c.items) << c.query;
    EXPECT_EQ(a.json["total"], c.total) << c.query;
    // An offset past the end gives no items while the total stays 205, so there is no first run to
    // compare.
    if (!c.firstRun.empty()) {
      EXPECT_EQ(a.json["items"][0]["runId"], c.firstRun) << c.query;
    }
  }
  auto first = Do("GET", base + "?limit=1").json["items"][0];
  // Run 204 was queued 204 minutes after midnight, hence 03:24. The times it lacks appear as null
  // instead of being left out.
  EXPECT_EQ(first, base::Json::parse(R"({"runId":"r204-0000","status":"success","queuedAt":"2026-03-01T03:24:00Z",
      "startedAt":null,"finishedAt":null,"message":null,"triggeredBy":3})"));
  // An id that is no number gets the same answer as an unknown job, a 500 and not a 404.
  auto missing = Do("GET", "/jobs/abc/runs");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.json["message"], "Job not found");
}

}  // namespace
}  // namespace orvalis::ovrestapi::testing
