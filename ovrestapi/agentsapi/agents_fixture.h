/*
 * Runs agent routes over real sockets and captures their side effects for tests to inspect. SetUp
 * starts the listeners first, since the agent port chosen by the system must be in the environment
 * before Routes hands that environment to the routers. Callbacks in the environment append to
 * vectors under one mutex, and tests read copies through the accessor methods. TearDown stops the
 * producers before the vectors go away.
 */
#pragma once
// Test fixture of the agent routes: a scratch store, a frame with two TLS
// listeners (the agent port and the HTTPS port) and a plain one on free
// loopback ports, an administrator under "user", the admin events and
// activity rows collected, and a fake clock.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "internal/agentmux/manager.h"
#include "internal/base/clock.h"
#include "internal/db/db_testing.h"
#include "internal/testagent/agent_key.h"
#include "ovrestapi/agentsapi/agentsapi.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "restframe/frame_fixture.h"
#include "restframe/testclient.h"

namespace orvalis::agentsapi {

// Also holds notifications, whose name is then category, severity and subject joined with "|".
struct Event {
  std::string name;
  base::Json payload;
};

// SetUp reads timings_ and force_port_, so a derived fixture has to change them before it runs,
// for instance in its constructor.
class AgentsFixture : public ::testing::Test {
 protected:
  // clock_ is declared before store_ because the store takes its address. The fixed start time
  // keeps timestamps the same from run to run.
  AgentsFixture() : clock_(base::Time(std::chrono::seconds(1'800'000'000))), store_(&clock_) {}

  void SetUp() override {
    // The recorder is installed through a free function, not through env_, and captures this, so
    // TearDown has to replace it. Rows read user|action|details|ip; the last argument is dropped.
    apiutil::SetActivityRecorder([this](std::int64_t user, const std::string& action, const std::string& details,
                                        const std::string& ip, const std::string&) -> base::Status {
      std::lock_guard lock(mu_);
      activity_.push_back(std::to_string(user) + "|" + action + "|" + details + "|" + ip);
      return base::Ok();
    });
    auto pair = restframe::generateSelfSignedCertFiles(dir_.Join("c.pem"), dir_.Join("k.pem"));
    ASSERT_TRUE(pair) << pair.error().message();
    frame_->SetListeningAddresses({"127.0.0.1:0"});
    // Two entries with port 0 give two separate TLS ports; the first serves as the agent port, the
    // second as the ordinary HTTPS port.
    frame_->SetHTTPSListeningAddresses({"127.0.0.1:0", "127.0.0.1:0"});
    env_.q = &store_.q();
    env_.clock = &clock_;
    manager_ = std::make_unique<agentmux::Manager>(timings_);
    env_.manager = manager_.get();
    // Keeps the same four fields as the recorder above, with user 0 and an empty address, so a
    // system row ends in "|".
    env_.systemActivity = [this](const std::string& action, const std::string& details) {
      std::lock_guard lock(mu_);
      activity_.push_back("0|" + action + "|" + details + "|");
    };
    env_.notify = [this](const std::string& category, const std::string& severity, const std::string& subject,
                         const base::Json& data) {
      std::lock_guard lock(mu_);
      notifications_.push_back(Event{category + "|" + severity + "|" + subject, data});
    };
    // Returns a copy made under the lock, so a test that changes settings_ while requests run must
    // hold mu_ too.
    env_.settings = [this] {
      std::lock_guard lock(mu_);
      return settings_;
    };
    env_.broadcastAdmin = [this](const std::string& name, const base::Json& payload) {
      std::lock_guard lock(mu_);
      events_.push_back({name, payload});
    };
    ASSERT_TRUE(frame_->StartHttpServer());
    ASSERT_TRUE(frame_->StartHttpsServer(pair->cert, pair->key, false));
    http_port_ = frame_->HttpPorts().at(0);
    agent_port_ = frame_->HttpsPorts().at(0);
    https_port_ = frame_->HttpsPorts().at(1);
    // Selects which source of the agent port is exercised: the forced value, or the settings row
    // with forced_agent_port left at 0, which does not count as forced.
    if (force_port_) {
      env_.forced_agent_port = agent_port_;
    } else {
      std::lock_guard lock(mu_);
      settings_.AgentPort = agent_port_;
    }
    Routes(frame_->router());
  }
  void TearDown() override {
    // The listeners and the registry's hooks write into the members below.
    frame_.reset();
    // Goes after the frame, because the handlers' environment holds a raw pointer to this
    // registry.
    manager_.reset();
    apiutil::SetActivityRecorder({});
  }

  // The routes under test; the default registers the enrolment routes with
  // an administrator under "user".
  virtual void Routes(router::Router& r) {
    agentsAnonymousRouter(r, env_);
    agentsAdminRouter(r, AsAdmin(), env_);
  }
  // ID 7 keeps this administrator distinct from user 0 of the system's rows.
  router::HandlerFunc AsAdmin() {
    return [](router::RequestContext& c) {
      db::models::OvUser admin;
      admin.ID = 7;
      admin.Admin = true;
      c.Set("user", admin);
    };
  }

  base::Result<restframe::ClientResponse> Call(std::uint16_t port, bool tls, std::string method, std::string target,
                                               std::string body = {},
                                               std::vector<std::pair<std::string, std::string>> headers = {}) {
    restframe::ClientRequest req{method, target, std::move(headers), std::move(body)};
    // The JSON type is appended after the caller's headers, and only when there is a body; a
    // caller that passes its own Content-Type with a body sends two.
    if (!req.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    return restframe::Fetch(port, tls, req);
  }
  base::Result<restframe::ClientResponse> OnAgentPort(std::string method, std::string target, std::string body = {},
                                                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Call(agent_port_, true, std::move(method), std::move(target), std::move(body), std::move(headers));
  }

  // An active agent row for `key`.
  void SeedAgent(const std::string& uuid, const std::string& public_key, const std::string& status = "active") {
    db::models::Agent a;
    a.UUID = uuid;
    a.Name = "seeded";
    a.Status = status;
    a.PublicKey = public_key;
    // A failed assertion returns from this helper only; the calling test carries on.
    ASSERT_TRUE(store_.q().Agent.Create(a));
  }

  // The copy lets a test walk the events while other threads may still be appending.
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Event> Notifications() {
    std::lock_guard lock(mu_);
    return notifications_;
  }
  std::vector<std::string> Activity() {
    std::lock_guard lock(mu_);
    return activity_;
  }

  base::FakeClock clock_;
  db::testing::ScratchStore store_;
  agentmux::ConnTimings timings_;
  std::unique_ptr<agentmux::Manager> manager_;
  testutil::TempDir dir_;
  std::unique_ptr<restframe::HttpFrame> frame_ = std::make_unique<restframe::HttpFrame>(restframe::ShortLimits());
  AgentsEnv env_;
  bool force_port_ = true;
  std::uint16_t http_port_ = 0, agent_port_ = 0, https_port_ = 0;

  std::mutex mu_;  // guards the three below
  db::models::OvSetting settings_;
  std::vector<Event> events_;
  std::vector<std::string> activity_;
  std::vector<Event> notifications_;
};

}  // namespace orvalis::agentsapi
