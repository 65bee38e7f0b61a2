#pragma once
// For tests and benchmarks only: a remote agent that speaks the agent
// protocol to a running server over a real TLS WebSocket on its agent port.
// It records every frame it receives with its time and answers requests as
// its knobs say: by default with a responder of the test's, else with a
// canned reply, late, never, twice, under a foreign id or another type, as
// non-JSON text or as a binary frame. It can also stop reading (so it
// answers no pings), send its own pings and pongs, send arbitrary messages
// and close abruptly.
//
// By default requests are run with the server's own local runners
// (runners.h), so runs through the agent are real.
//
// All agents of a process share one I/O thread; every member may be called
// from any thread. A responder runs on a thread of its own per request, so
// it may block (run a real statement or command); its context ends when the
// server sends "sql.cancel" with the request's id or the connection ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orvalis::testagent {

using Clock = std::chrono::steady_clock;

struct ReceivedFrame {
  enum Kind { kText, kBinary, kPing, kPong, kClose } kind;
  Clock::time_point at;
  std::string data;  // the message, the control data, or the close reason
  int close_code = 0;
  // For text frames that hold a JSON object: its "type" and "id".
  std::string type;
  std::string id;
  base::Json payload;
};

// How the agent answers one message type.
struct Behaviour {
  enum Kind {
    kRespond,     // the responder's answer (the default), after `delay`
    kCanned,      // reply_type and reply_payload
    kNoReply,
    kTwice,       // the canned reply, sent two times
    kForeignId,   // the canned reply under an id the server never issued
    kOtherType,   // the canned payload under the type "unexpected.type"
    kNonJson,     // the text "this is not json"
    kBinary,      // the canned reply as a binary frame
  } kind = kRespond;
  std::string reply_type{};
  base::Json reply_payload{};
  std::chrono::milliseconds delay{0};
};

// The reply to a request: its type and payload; nullopt sends none.
struct AgentReply {
  std::string type;
  base::Json payload;
};
using Responder = std::function<std::optional<AgentReply>(const base::Context& ctx, const ReceivedFrame& request)>;

struct ConnectOptions {
  std::uint16_t port = 0;
  std::string token;  // sent as "Authorization: Bearer <token>"
  // Extra request headers (the Host, a wrong Authorization form).
  std::vector<std::pair<std::string, std::string>> headers{};
  bool read = true;  // false: never read, so no pong ever answers a ping
  std::chrono::milliseconds timeout{5000};
};

class TestAgent {
 public:
  // Opens the WebSocket; fails with "handshake: status N" when the server
  // refuses the upgrade. Connecting again with the same token replaces the
  // earlier connection on the server.
  static base::Result<std::unique_ptr<TestAgent>> Connect(const ConnectOptions& options);
  ~TestAgent();

  // Replaces the runners; an empty responder answers nothing.
  void SetResponder(Responder responder);
  void SetBehaviour(const std::string& type, Behaviour behaviour);

  void SendText(std::string message);
  void SendBinary(std::string message);
  void SendPing();
  void SendPong();
  // No read after the current one: pings go unanswered.
  void StopReading();
  // Drops the TCP connection without a close frame.
  void CloseAbruptly();

  std::vector<ReceivedFrame> Frames() const;
  // The text frames of one type, in order.
  std::vector<ReceivedFrame> Requests(const std::string& type) const;
  // Waits until a frame matching `match` has arrived; returns it.
  std::optional<ReceivedFrame> WaitFor(const std::function<bool(const ReceivedFrame&)>& match,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  std::optional<ReceivedFrame> WaitForType(const std::string& type,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until the connection ended; true when it did.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool closed() const;

  struct Impl;

 private:
  explicit TestAgent(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvalis::testagent
