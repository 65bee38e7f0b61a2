#pragma once
// Test fixture of the connection resources: a loopback frame over a scratch
// store with a fake clock, a master key of its own, a middleware that signs
// every request in as user 5 and a recorder that captures activity rows.
// Derived fixtures register their routes in Register().

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/time_text.h"
#include "internal/db/db_testing.h"
#include "internal/secret/secret.h"
#include "internal/sqlrunner/client.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "ovrestapi/connections.h"
#include "restframe/frame_fixture.h"
#include "restframe/testclient.h"

namespace orvalis::ovrestapi::testing {

struct ConnAnswer {
  int status = 0;
  std::string body;
  base::Json json;
};

class ConnectionsApiTest : public ::testing::Test {
 protected:
  virtual void Register(router::Router& r) = 0;

  void SetUp() override {
    secret::Setup("connections test master key");
    sqlrunner::SetStorePath(store_.path());
    apiutil::SetActivityRecorder([this](std::int64_t user, const std::string& action, const std::string& details,
                                        const std::string&, const std::string& ua) -> base::Status {
      std::lock_guard lock(mu_);
      activity_.push_back(std::to_string(user) + " " + action + " | " + details + " | " + ua);
      return base::Ok();
    });
    auto& r = lb_.frame->router();
    r.Use([](router::RequestContext& c) {
      db::models::OvUser user;
      user.ID = 5;
      user.Email = "tester@example.com";
      c.Set("user", user);
    });
    Register(r);
    lb_.Start();
  }
  void TearDown() override {
    apiutil::SetActivityRecorder(nullptr);
    sqlrunner::SetStorePath("");
    secret::Reset();
  }

  ConnAnswer Do(const std::string& method, const std::string& target, const std::string& body = "") {
    auto res = restframe::Fetch(lb_.http_port, false,
                                {method, target, {{"User-Agent", "conn-test/1"}, {"Content-Type", "application/json"}}, body});
    EXPECT_TRUE(res) << method << " " << target << ": " << res.error().message();
    ConnAnswer a;
    if (!res) return a;
    a.status = res->status;
    a.body = res->body;
    if (!res->body.empty()) a.json = base::ParseJson(res->body).value_or(base::Json("<not json>"));
    return a;
  }

  // The id a create answered, or 0.
  std::int64_t Create(const std::string& path, const std::string& body) {
    auto a = Do("POST", path, body);
    EXPECT_EQ(a.status, 200) << body << " -> " << a.body;
    return a.json.is_object() && a.json.contains("id") ? a.json["id"].get<std::int64_t>() : 0;
  }

  void AddAgent(const std::string& uuid, const std::string& name) {
    db::models::Agent a;
    a.UUID = uuid;
    a.Name = name;
    a.Status = "active";
    a.PublicKey = "";
    ASSERT_TRUE(store_.q().Agent.Create(a));
  }

  // One text column of a row, "<null>" for NULL.
  std::string Column(const std::string& table, std::int64_t id, const std::string& column) {
    auto rows = store_.pool().Query("SELECT " + column + " FROM " + table + " WHERE id = ?", {db::SqlValue(id)});
    EXPECT_TRUE(rows && !rows->empty()) << table << " " << id;
    if (!rows || rows->empty()) return "<none>";
    const auto& v = rows->rows[0][0];
    if (v.IsNull()) return "<null>";
    if (auto t = v.AsText()) return *t;
    if (auto i = v.AsInt()) return std::to_string(*i);
    return "<?>";
  }

  std::vector<std::string> Activity() {
    std::lock_guard lock(mu_);
    return activity_;
  }

  base::FakeClock clock_{*base::ParseRFC3339("2026-03-10T12:30:15Z")};
  db::testing::ScratchStore store_{&clock_};
  std::mutex mu_;
  std::vector<std::string> activity_;
  restframe::LoopbackFrame lb_;
};

// The database connection routes on the fixture's store and clock.
class DbConnectionsApiTest : public ConnectionsApiTest {
 protected:
  void Register(router::Router& r) override {
    ConnectionsEnv env;
    env.q = &store_.q();
    env.clock = &clock_;
    connectionsRouter(r, env);
  }
};

}  // namespace orvalis::ovrestapi::testing
