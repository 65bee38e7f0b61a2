#pragma once
// Test fixture of the shell connection resource: its route table on a
// loopback frame over a scratch store, a fake clock, a master key, a
// middleware that signs every request in as user 5, and a recorder that
// captures the activity rows.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/db/db_testing.h"
#include "internal/secret/secret.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "ovrestapi/jobs_test_fixture.h"
#include "ovrestapi/shell_connections.h"
#include "restframe/frame_fixture.h"

namespace orvalis::ovrestapi::testing {

class ShellApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    secret::Setup("shell-connections-test-master-key");
    apiutil::SetActivityRecorder([this](std::int64_t user, const std::string& action, const std::string& details,
                                        const std::string&, const std::string&) -> base::Status {
      std::lock_guard lock(mu_);
      activity_.push_back(std::to_string(user) + " " + action + " | " + details);
      return base::Ok();
    });
    auto& r = lb_.frame->router();
    r.Use([](router::RequestContext& c) {
      db::models::OvUser user;
      user.ID = 5;
      c.Set("user", user);
    });
    shellConnectionsRouter(r, {&store_.q(), &clock_});
    lb_.Start();
  }
  void TearDown() override {
    apiutil::SetActivityRecorder(nullptr);
    secret::Reset();
  }

  Answer Do(const std::string& method, const std::string& target, const std::string& body = "") {
    return FetchAnswer(lb_.http_port, method, target, body, {{"User-Agent", "shell-test/1"}});
  }

  std::int64_t Create(const std::string& body) {
    auto a = Do("POST", "/shell/connections", body);
    EXPECT_EQ(a.status, 200) << body << " -> " << a.body;
    return a.json.is_object() && a.json.contains("id") ? a.json["id"].get<std::int64_t>() : 0;
  }

  db::models::ShellConnection Row(std::int64_t id) {
    const db::Query& q = store_.q();
    auto row = q.ShellConnection.Where(q.ShellConnection.ID.Eq(id)).First();
    EXPECT_TRUE(row) << id;
    return row.value_or(db::models::ShellConnection{});
  }

  // A row written directly; `edit` fills it in.
  std::int64_t Add(const std::string& name, const std::function<void(db::models::ShellConnection&)>& edit = {}) {
    db::models::ShellConnection sc;
    sc.Name = name;
    sc.Mode = "localhost";
    sc.AutoCheckEnabled = 0;
    sc.AutoCheckIntervalSeconds = 300;
    sc.Enabled = true;
    sc.CreatedAt = clock_.Now();
    sc.UpdatedAt = clock_.Now();
    if (edit) edit(sc);
    EXPECT_TRUE(store_.q().ShellConnection.Create(sc));
    return sc.ID.value_or(0);
  }

  std::vector<std::string> Activity() {
    std::lock_guard lock(mu_);
    return activity_;
  }

  static std::string Enc(const std::string& plain) { return secret::Encrypt(plain).value_or("<enc failed>"); }
  static std::string Dec(const std::optional<std::string>& v) {
    return v ? secret::Decrypt(*v).value_or("<dec failed>") : "<absent>";
  }

  base::FakeClock clock_{T("2026-03-10T12:30:15Z")};
  db::testing::ScratchStore store_{&clock_};
  std::mutex mu_;
  std::vector<std::string> activity_;
  restframe::LoopbackFrame lb_;
};

}  // namespace orvalis::ovrestapi::testing
