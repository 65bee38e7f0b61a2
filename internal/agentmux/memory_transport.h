#pragma once
// For tests only: a Transport held in memory, with the agent's end in the
// test's hands. The test sends text, binary, pings and pongs as the agent,
// stalls the server's writes, closes as the peer, and reads back every
// frame the server wrote. Callbacks run on one thread of the transport's
// own, as on a real I/O thread. Safe to use from any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/agentmux/transport.h"

namespace orvalis::agentmux {

class MemoryTransport final : public Transport {
 public:
  struct Frame {
    enum Kind { kText, kPing, kPong, kClose } kind;
    std::string data;
    int close_code = 0;
  };

  MemoryTransport();
  ~MemoryTransport() override;

  void Start(Handlers handlers) override;
  void SendText(std::string message, Duration limit, std::function<void(bool ok)> done) override;
  void SendPing(Duration limit, std::function<void(bool ok)> done) override;
  void SetReadLimit(std::size_t bytes) override;
  void SetReadDeadline(Duration after) override;
  void After(Duration delay, std::function<void()> fn) override;
  void Close() override;

  // The agent's side.
  void AgentText(std::string message);
  void AgentBinary(std::string message);
  // A ping from the agent: the server's pong is written, then on_ping runs.
  void AgentPing();
  void AgentPong();
  void AgentClose();
  // Whether the agent answers the server's pings (on by default).
  void AutoPong(bool on);
  // While stalled, writes never finish (they fail at their time limit).
  void StallWrites(bool on);

  // Every frame the server wrote, in order.
  std::vector<Frame> Written() const;
  // The text frames the server wrote, in order.
  std::vector<std::string> Texts() const;
  // Waits until at least `n` text frames were written; false on time-out.
  bool WaitTexts(std::size_t n, std::chrono::milliseconds timeout) const;
  // How the transport ended, once it has.
  std::optional<CloseReason> Ended() const;
  bool WaitEnded(std::chrono::milliseconds timeout) const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace orvalis::agentmux
