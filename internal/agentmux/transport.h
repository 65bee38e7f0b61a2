#pragma once
// Transport: the WebSocket beneath an agent connection, as far as the
// registry needs it. The HTTP frame adapts its upgraded socket to this
// interface, so the registry never sees the frame; tests use an in-memory
// form (memory_transport.h).
//
// Every member may be called from any thread and never blocks; callbacks
// run on the transport's own I/O thread, one at a time. After Start, the
// closed callback runs exactly once, whoever ends the socket, and no
// callback runs after it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace orvalis::agentmux {

// Why a transport ended.
enum class CloseReason {
  kPeer,         // the agent closed, sent a close frame, or the socket failed
  kLocal,        // Close() was called
  kDeadline,     // the read deadline passed
  kTooBig,       // a message exceeded the limit (a close with 1009 went out first)
  kWriteFailed,  // a write or ping failed or overran its time limit
};

class Transport {
 public:
  using Duration = std::chrono::milliseconds;
  struct Handlers {
    // A complete data message; `binary` for a binary one.
    std::function<void(std::string message, bool binary)> on_message;
    // A ping from the agent, after the transport answered it with a pong
    // carrying the same data.
    std::function<void()> on_ping;
    std::function<void()> on_pong;
    std::function<void(CloseReason)> on_closed;
  };

  virtual ~Transport() = default;

  // Starts reading; before it nothing is read and no callback runs.
  virtual void Start(Handlers handlers) = 0;
  // Writes one text message; `done(ok)` runs once it left or failed. A write
  // still unfinished after `limit` fails and ends the transport. The caller
  // keeps at most one text write outstanding.
  virtual void SendText(std::string message, Duration limit, std::function<void(bool ok)> done) = 0;
  // Writes a ping with empty data, with the same time limit rule.
  virtual void SendPing(Duration limit, std::function<void(bool ok)> done) = 0;
  // Incoming messages above `bytes` (all frames together) end the transport
  // with kTooBig.
  virtual void SetReadLimit(std::size_t bytes) = 0;
  // Ends the transport with kDeadline once `after` has passed from now,
  // whatever arrives meanwhile; each call replaces the previous deadline.
  virtual void SetReadDeadline(Duration after) = 0;
  // Runs `fn` on the I/O thread after `delay`, unless the transport ended.
  virtual void After(Duration delay, std::function<void()> fn) = 0;
  // Ends the transport at once (no close handshake is awaited).
  virtual void Close() = 0;
};

}  // namespace orvalis::agentmux
