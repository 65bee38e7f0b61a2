/*
 * Drives the progress store through its public reports and checks the three places each one ends
 * up: the recorder's calls, the broadcast payloads and the copy given by GetRunProgress. The
 * fixture wires in a fake recorder and a broadcaster lambda that append to plain vectors, which
 * the tests read right after the reports, so both hooks must have run by the time a report
 * returns. Time moves only through the fake clock or the instant passed to ExpireDue, so retention
 * is tested without sleeping.
 */
#include "internal/progress/progress.h"

#include <gtest/gtest.h>

namespace orvalis::progress {
namespace {

using namespace std::chrono;

// Records what the store hands on, in order.
class FakeRecorder : public Recorder {
 public:
  void RLOnRunQueued(std::int64_t, const std::string& runID, std::int64_t triggeredBy,
                     const std::string& source) override {
    // The source goes in brackets so that an empty one still shows, as "[]".
    calls.push_back("queued " + runID + " " + std::to_string(triggeredBy) + " [" + source + "]");
  }
  void RLOnRunStarted(std::int64_t, const std::string& runID) override { calls.push_back("started " + runID); }
  void RLOnStepStarted(std::int64_t, const std::string&, int i, const std::string& name) override {
    // A start entry ends with the step's name and a finish entry with its status, so "step 0
    // count" and "step 0 success" are the two halves of one step.
    calls.push_back("step " + std::to_string(i) + " " + name);
  }
  void RLOnStepFinished(std::int64_t, const std::string&, int i, const std::string&, const std::string& status,
                        const std::string&, const std::optional<base::Json>&) override {
    calls.push_back("step " + std::to_string(i) + " " + status);
  }
  void RLOnRunFinished(std::int64_t, const std::string&, const std::string& status, const std::string&) override {
    // The message is dropped here; the tests check it through the snapshot and the broadcast
    // instead.
    calls.push_back("finished " + status);
  }
  std::vector<std::string> calls;
};

// gtest builds a new fixture for each test, so run IDs and recorded calls never carry over. clock_
// must stay declared before store_, which keeps a reference to it.
class ProgressStore : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.SetRecorder(&recorder_);
    store_.SetBroadcaster([this](const std::string& name, const base::Json& payload) {
      // The payload is stored as text, so the expected strings depend on its key order, which is
      // alphabetical.
      sent_.push_back(name + " " + payload.dump());
    });
  }
  base::FakeClock clock_{sys_days(year{2026} / 12 / 21) + hours(8)};
  Store store_{clock_};
  FakeRecorder recorder_;
  std::vector<std::string> sent_;
};

TEST_F(ProgressStore, ReportsFlowToBufferRecorderAndBroadcast) {
  store_.OnRunQueued(7, "abcd-efgh", 3);
  // Separates the queue time from the start time, so the StartedAt check below would fail if the
  // store took the time of queueing.
  clock_.Advance(seconds(1));
  store_.OnRunStarted(7, "abcd-efgh");
  store_.OnStepStarted(7, "abcd-efgh", 0, "count");
  store_.OnStepFinished(7, "abcd-efgh", 0, "count", "success", "", base::Json{{"rows_returned", 2}});
  store_.OnStepStarted(7, "abcd-efgh", 1, "check");
  // Absent fields take two forms: null in the broadcast payload, but no key at all in ToJson.
  store_.OnStepFinished(7, "abcd-efgh", 1, "check", "error", "", std::nullopt);
  store_.OnRunFinished(7, "abcd-efgh", "error", "step 2 failed");

  // Triggering user 3 gives the source "manual"; the tests that queue with 0 get an empty source.
  EXPECT_EQ(recorder_.calls, (std::vector<std::string>{"queued abcd-efgh 3 [manual]", "started abcd-efgh",
                                                      "step 0 count", "step 0 success", "step 1 check",
                                                      "step 1 error", "finished error"}));
  ASSERT_EQ(sent_.size(), 7u);
  EXPECT_EQ(sent_[0], R"(job_progress {"jobId":7,"message":"Run queued","runId":"abcd-efgh","type":"RunQueued"})");
  EXPECT_EQ(sent_[5], R"(job_progress {"fields":null,"jobId":7,"message":"","runId":"abcd-efgh","status":"error",)"
                      R"("stepIndex":1,"stepName":"check","type":"StepFinished"})");
  // The end of a run goes out under its own event name, job_finished, and its payload has no type
  // key.
  EXPECT_EQ(sent_[6],
            R"(job_finished {"jobId":7,"message":"step 2 failed","runId":"abcd-efgh","status":"error"})");

  auto got = store_.GetRunProgress("abcd-efgh");
  ASSERT_TRUE(got.found);
  EXPECT_EQ(got.snapshot.Status, "error");
  EXPECT_EQ(got.snapshot.Message, "step 2 failed");
  // The current step stays set after the run ends. Indexes count from 0, so index 1 is the "step
  // 2" of the message.
  EXPECT_EQ(got.snapshot.CurrentStep, 1);
  EXPECT_EQ(got.snapshot.StartedAt, clock_.Now());
  ASSERT_EQ(got.events.size(), 7u);
  // An absent fields map is left out; status and message stay even when empty.
  EXPECT_EQ(base::DumpJson(ToJson(got.events[5])).find("fields"), std::string::npos);
  EXPECT_NE(base::DumpJson(ToJson(got.events[5])).find(R"("status":"error","message":"")"), std::string::npos);
  EXPECT_NE(base::DumpJson(ToJson(got.events[3])).find(R"("fields":{"rows_returned":2})"), std::string::npos);
}

// Makes 2 + 100 * 2 = 202 reports against the default cap of 200, so the two oldest, queued and
// started, fall out and step 0's start becomes the front.
TEST_F(ProgressStore, BufferKeepsTheNewestEvents) {
  store_.OnRunQueued(1, "run", 0);
  store_.OnRunStarted(1, "run");
  for (int i = 0; i < 100; ++i) {
    store_.OnStepStarted(1, "run", i, "s");
    store_.OnStepFinished(1, "run", i, "s", "success", "", std::nullopt);
  }
  auto got = store_.GetRunProgress("run");
  ASSERT_EQ(got.events.size(), 200u);
  EXPECT_EQ(got.events.front().Type, kStepStarted);
  EXPECT_EQ(got.events.front().StepIndex, 0);
  // The start time lives in the snapshot, so it outlasts the dropped RunStarted event.
  EXPECT_TRUE(got.snapshot.StartedAt.has_value());
  EXPECT_EQ(recorder_.calls.front(), "queued run 0 []");
}

// A run's cap is settled when its buffer is created. Both runs get 1 + 5 = 6 reports: "before"
// still has room for 200 and keeps them all, "after" keeps the last 3.
TEST_F(ProgressStore, BufferSizeSettingAffectsLaterRuns) {
  store_.OnRunQueued(1, "before", 0);
  store_.SetDefaultCap(3);
  store_.SetDefaultCap(0);  // refused: keeps 3
  EXPECT_EQ(store_.DefaultCap(), 3);
  store_.OnRunQueued(1, "after", 0);
  for (const char* run : {"before", "after"}) {
    for (int i = 0; i < 5; ++i) store_.OnStepStarted(1, run, i, "s");
  }
  EXPECT_EQ(store_.GetRunProgress("before").events.size(), 6u);
  EXPECT_EQ(store_.GetRunProgress("after").events.size(), 3u);
}

// Retention counts from the finish and its end is inclusive: the buffer is there at 29 minutes and
// gone at exactly 30.
TEST_F(ProgressStore, FinishedRunsExpireAfterThirtyMinutes) {
  store_.OnRunQueued(1, "old", 0);
  store_.OnRunFinished(1, "old", "success", "done");
  store_.OnRunQueued(1, "live", 0);  // never finishes: kept
  store_.ExpireDue(clock_.Now() + minutes(29));
  auto got = store_.GetRunProgress("old");
  ASSERT_TRUE(got.found);
  EXPECT_EQ(got.snapshot.Status, "success");
  EXPECT_EQ(got.snapshot.Message, "done");
  store_.ExpireDue(clock_.Now() + minutes(30));
  EXPECT_FALSE(store_.GetRunProgress("old").found);
  EXPECT_TRUE(store_.GetRunProgress("live").found);
  EXPECT_TRUE(store_.GetRunProgress("old").events.empty());
}

// The byte 0xFF is never valid UTF-8 and must come out as U+FFFD, the bytes EF BF BD. The run was
// not queued first, so this also shows that a step report alone creates the buffer.
TEST_F(ProgressStore, FieldsWithInvalidUtf8NeverThrow) {
  store_.OnStepFinished(1, "r", 0, "s", "success", "ok", base::Json{{"value", std::string("bad\xff")}});
  auto got = store_.GetRunProgress("r");
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_NE(base::DumpJson(ToJson(got.events[0])).find("bad\xEF\xBF\xBD"), std::string::npos);
}

// Uses a bare store instead of the fixture, so the recorder is still null and the broadcaster
// empty when the reports arrive.
TEST(ProgressStoreHooks, WithoutHooksReportsStillFillBuffers) {
  base::FakeClock clock{sys_days(year{2026} / 1 / 1)};
  Store store(clock);
  store.OnRunQueued(1, "r", 0);
  store.OnRunFinished(1, "r", "success", "");
  EXPECT_EQ(store.GetRunProgress("r").events.size(), 2u);
  // A copy handed out does not change with later reports.
  auto copy = store.GetRunProgress("r");
  store.OnStepStarted(1, "r", 0, "late");
  EXPECT_EQ(copy.events.size(), 2u);
}

}  // namespace
}  // namespace orvalis::progress
