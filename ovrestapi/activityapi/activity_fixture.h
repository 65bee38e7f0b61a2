#pragma once
// Test fixture of the activity routes: the feed, the export and both user
// lists on a loopback frame over a scratch store, a fake clock, the zone
// Europe/Berlin for report times, and a middleware that signs each request
// in as the user in X-Test-User (default 5), an administrator when
// X-Test-Admin is "1".

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/base/time_text.h"
#include "internal/db/db_testing.h"
#include "ovrestapi/activityapi/activityapi.h"
#include "restframe/frame_fixture.h"

namespace orvalis::activityapi::testing {

class ActivityRoutesTest : public ::testing::Test {
 protected:
  ActivityRoutesTest() : clock_(*base::ParseRFC3339("2026-07-01T12:00:00Z")), store_(&clock_) {}

  void SetUp() override {
    auto& r = lb_.frame->router();
    r.Use([](router::RequestContext& c) {
      db::models::OvUser user;
      user.ID = 5;
      if (auto id = c.request().headers.Get("X-Test-User"); !id.empty()) user.ID = std::stoll(std::string(id));
      user.Admin = c.request().headers.Get("X-Test-Admin") == "1";
      c.Set("user", user);
    });
    ActivityEnv env;
    env.q = &store_.q();
    env.store = &store_.pool();
    env.clock = &clock_;
    env.local = *scheduler::Zone::Named("Europe/Berlin");
    activityRouter(r, env);
    r.GET("/me/activity", {getMyActivity(env)});
    r.GET("/settings/users/activity", {getAllUserActivity(env)});
    lb_.Start();
  }

  // Raw rows, so times can be stored in any of the forms older stores hold.
  void Exec(const std::string& sql, const db::Args& args = {}) {
    auto done = store_.Exec(sql, args);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }
  void AddActivity(std::int64_t user, const std::string& when, const std::string& action,
                   std::optional<std::string> details = std::nullopt) {
    Exec("INSERT INTO user_activity (user_id, created_at, action, details) VALUES (?, ?, ?, ?)",
         {user, when, action, details});
  }
  // A finished run; `finished` empty leaves it running since `started`.
  void AddRun(const std::string& uid, const std::string& job, const std::string& status, const std::string& queued,
              const std::string& started, const std::string& finished, std::optional<std::int64_t> by) {
    Exec("INSERT INTO job_runs (run_uid, job_id, job_name, queued_at, started_at, finished_at, status, "
         "triggered_by) VALUES (?, 1, ?, ?, ?, ?, ?, ?)",
         {uid, job, queued, started.empty() ? db::SqlValue() : db::SqlValue(started),
          finished.empty() ? db::SqlValue() : db::SqlValue(finished), status, by});
  }
  std::int64_t AddUser(const std::string& name, bool admin = false) {
    db::models::OvUser u;
    u.Email = name + "@example.com";
    u.Name = name;
    u.Admin = admin;
    u.Enabled = true;
    EXPECT_TRUE(store_.q().OvUser.Create(u));
    return u.ID;
  }

  restframe::ClientResponse Get(const std::string& target, std::int64_t user = 5, bool admin = false) {
    auto res = restframe::Fetch(
        lb_.http_port, false,
        {"GET", target, {{"X-Test-User", std::to_string(user)}, {"X-Test-Admin", admin ? "1" : "0"}}, ""});
    EXPECT_TRUE(res) << target << ": " << res.error().message();
    return res.value_or(restframe::ClientResponse{});
  }
  base::Json GetJson(const std::string& target, std::int64_t user = 5, bool admin = false) {
    auto res = Get(target, user, admin);
    EXPECT_EQ(res.status, 200) << target << ": " << res.body;
    return base::ParseJson(res.body).value_or(base::Json("<not json>"));
  }
  // The ids of a feed answer, in order.
  std::vector<std::string> FeedIDs(const std::string& target, std::int64_t user = 5, bool admin = true) {
    std::vector<std::string> ids;
    base::Json answer = GetJson(target, user, admin);
    if (answer["items"].is_array()) {
      for (const auto& item : answer["items"]) ids.push_back(item["id"]);
    }
    return ids;
  }

  base::FakeClock clock_;
  db::testing::ScratchStore store_;
  restframe::LoopbackFrame lb_;
};

}  // namespace orvalis::activityapi::testing
