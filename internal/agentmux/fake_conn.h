#pragma once
// FakeConn: an in-process agent connection for tests of the components that
// talk to agents. A responder decides each reply (or that none comes); every
// message the server side puts on the wire is recorded, the sql.cancel that
// follows a request given up included. Safe to use from any thread; the
// responder runs on the requesting thread.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/agentmux/manager.h"

namespace orvalis::agentmux {

// One message sent to the agent.
struct SentMessage {
  std::string type;
  std::string id;
  base::OrderedJson payload;
};

class FakeConn : public Conn {
 public:
  // Returns the reply to a request, or nullopt for a reply that never comes
  // (the request then waits for its context or the connection to end).
  using Responder = std::function<std::optional<Reply>(const SentMessage& request)>;

  explicit FakeConn(std::string id);

  void SetResponder(Responder responder);
  // Every message sent so far, in order.
  std::vector<SentMessage> Sent() const;
  std::vector<std::string> SentTypes() const;
  bool closed() const;

  const std::string& ID() const override { return id_; }
  base::Result<Reply> Request(const base::Context& ctx, std::string_view type,
                              const base::OrderedJson& payload) override;
  void Close() override;

 private:
  const std::string id_;
  mutable std::mutex lock_;
  std::condition_variable_any changed_;
  Responder responder_;
  std::vector<SentMessage> sent_;
  bool closed_ = false;
};

}  // namespace orvalis::agentmux
