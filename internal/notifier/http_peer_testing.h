#pragma once
// For tests: a loopback HTTP peer that records every request and answers
// the webhook and SMS API routes the senders' tests and the dispatch tests
// need.
//
//   POST /hook/<status>                        that status, no body
//   POST /moved                                301 to /hook/200
//   POST /2010-04-01/Accounts/<sid>/Messages.json
//        201 {"sid": "SM<n>"}; a To of +15550002 gets 400 with a message,
//        a To of +15550003 gets 201 without a sid

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "restframe/frame_fixture.h"

namespace orvalis::notifier::testing {

struct Received {
  std::string method;
  std::string target;
  std::string path;
  router::HeaderList headers;
  std::string body;
};

class HttpPeer {
 public:
  HttpPeer() {
    auto& r = lb_.frame->router();
    r.POST("/hook/:status", {[this](router::RequestContext& c) {
      Record(c);
      c.response().status = std::stoi(std::string(c.Param("status")));
    }});
    r.POST("/moved", {[this](router::RequestContext& c) {
      Record(c);
      c.response().status = 301;
      c.response().headers.Set("Location", "/hook/200");
    }});
    r.POST("/2010-04-01/Accounts/:sid/Messages.json", {[this](router::RequestContext& c) {
      auto n = Record(c);
      std::string to = c.request().body.substr(0, c.request().body.find('&'));
      if (to == "To=%2B15550002") return c.JSON(400, {{"code", 21211}, {"message", "invalid 'To' number"}});
      if (to == "To=%2B15550003") return c.JSON(201, {{"status", "queued"}});
      c.JSON(201, {{"sid", "SM" + std::to_string(n)}, {"status", "queued"}});
    }});
    lb_.Start();
  }

  std::string URL(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(lb_.Port(false)) + path;
  }
  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Waits until `n` requests arrived (or a few seconds passed).
  std::vector<Received> AwaitRequests(std::size_t n) const {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu_);
        if (received_.size() >= n) return received_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Requests();
  }

 private:
  std::size_t Record(router::RequestContext& c) {
    const auto& q = c.request();
    std::lock_guard lock(mu_);
    received_.push_back({q.method, q.target, q.path, q.headers, q.body});
    return received_.size();
  }

  restframe::LoopbackFrame lb_;
  mutable std::mutex mu_;
  std::vector<Received> received_;
};

}  // namespace orvalis::notifier::testing
