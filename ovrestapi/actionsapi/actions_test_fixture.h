/*
 * Runs the action routes end to end for tests: a request goes through a real loopback socket to
 * the handlers, which work on a scratch store that the test can also fill and read directly. SetUp
 * installs the recorder, the signing-in middleware and the routes before it starts the frame, so
 * requests are possible only after it. Handlers and test share the store, the fake clock and the
 * activity list, the last under a mutex.
 */
#pragma once
// Test fixture of the action resources: a route table on a loopback frame
// over a scratch store with a fake clock, a middleware that signs every
// request in as user 5, a recorder that captures the activity rows, and
// rows written directly (actions of any kind, jobs, connections).

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/db/db_testing.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "ovrestapi/jobs_test_fixture.h"
#include "restframe/frame_fixture.h"

namespace orvalis::actionsapi::testing {

using ovrestapi::testing::Answer;
using ovrestapi::testing::T;

class ActionRoutesTest : public ::testing::Test {
 protected:
  using RegisterFn = std::function<void(router::Router&, db::Query*, const base::Clock*)>;
  // The derived fixture passes the function that registers its routes, so one fixture serves
  // several resources; it is called in SetUp with the scratch store and the fake clock.
  explicit ActionRoutesTest(RegisterFn reg) : register_(std::move(reg)) {}

  void SetUp() override {
    apiutil::SetActivityRecorder([this](std::int64_t user, const std::string& action, const std::string& details,
                                        const std::string& ip, const std::string& ua) -> base::Status {
      std::lock_guard lock(mu_);
      activity_.push_back(std::to_string(user) + " " + action + " | " + details + " | " + ip + " | " + ua);
      return base::Ok();
    });
    auto& r = lb_.frame->router();
    r.Use([](router::RequestContext& c) {
      db::models::OvUser user;
      user.ID = 5;
      c.Set("user", user);
    });
    register_(r, &store_.q(), &clock_);
    lb_.Start();
  }
  // The recorder holds this fixture's address and must be removed before the fixture is destroyed.
  void TearDown() override { apiutil::SetActivityRecorder(nullptr); }

  Answer Do(const std::string& method, const std::string& target, const std::string& body = "") {
    return ovrestapi::testing::FetchAnswer(lb_.http_port, method, target, body, {{"User-Agent", "actions-test/1"}});
  }

  // The id a create answered, or 0.
  std::int64_t Create(const std::string& target, const std::string& body) {
    auto a = Do("POST", target, body);
    EXPECT_EQ(a.status, 200) << body << " -> " << a.body;
    return a.json.is_object() && a.json.contains("id") ? a.json["id"].get<std::int64_t>() : 0;
  }

  std::int64_t AddAction(const std::string& name, const std::string& type, const std::string& dialect = "") {
    db::models::Action a;
    a.Name = name;
    a.ActionType = type;
    a.Dialect = dialect;
    a.Enabled = true;
    a.CreatedAt = a.UpdatedAt = clock_.Now();
    EXPECT_TRUE(store_.q().Action.Create(a));
    return a.ID.value_or(0);
  }

  std::int64_t AddJob(std::int64_t action_id, bool enabled) {
    db::models::Job j;
    // The counter gives each job of a test its own name.
    j.Name = "job " + std::to_string(++jobs_);
    j.ActionID = action_id;
    j.TargetKind = "database";
    j.ScheduleJSON = base::Json{{"kind", "manual"}};
    j.Enabled = enabled;
    j.CreatedAt = j.UpdatedAt = clock_.Now();
    EXPECT_TRUE(store_.q().Job.Create(j));
    return j.ID.value_or(0);
  }

  // Empty both when no row has the id and when the read fails.
  std::optional<db::models::Action> Action(std::int64_t id) {
    const db::Query& q = store_.q();
    auto row = q.Action.Where(q.Action.ID.Eq(id)).First();
    if (!row) return std::nullopt;
    return *row;
  }

  std::vector<std::string> Activity() {
    std::lock_guard lock(mu_);
    return activity_;
  }
  void ClearActivity() {
    std::lock_guard lock(mu_);
    activity_.clear();
  }

  // The store takes the clock's address and the routes use the store, so clock, store and frame
  // must stay declared in this order.
  base::FakeClock clock_{T("2026-03-10T12:30:15Z")};
  db::testing::ScratchStore store_{&clock_};
  restframe::LoopbackFrame lb_;

 private:
  RegisterFn register_;
  std::mutex mu_;
  std::vector<std::string> activity_;
  int jobs_ = 0;
};

}  // namespace orvalis::actionsapi::testing
