#pragma once
// WsConn: one agent's WebSocket connection in the registry. Requests go
// through a bounded outbound queue that one asynchronous writer drains in
// order; the reader hands each reply to the request waiting for its id; a
// pinger keeps the socket alive, and only the agent's pongs and pings renew
// the read deadline (three ping intervals). Any failed write or ping, the
// read deadline, an oversized message or Close ends the connection: its
// context ends and every pending request fails at once.
//
// Request blocks its caller's thread; everything else runs on the
// transport's I/O thread. Frames and payloads are never logged: they carry
// passwords and keys.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/agentmux/manager.h"
#include "internal/agentmux/transport.h"
#include "internal/base/clock.h"

namespace orvalis::agentmux {

class WsConn final : public Conn, public std::enable_shared_from_this<WsConn> {
 public:
  static constexpr std::size_t kQueueCapacity = 128;
  static constexpr std::size_t kMaxMessageBytes = 1 << 20;

  using EndCallback = std::function<void(const WsConn*)>;

  WsConn(std::string id, std::string name, std::shared_ptr<Transport> socket, const base::Context& parent,
         const ConnTimings& timings);
  ~WsConn() override;

  const std::string& ID() const override { return id_; }
  const std::string& name() const { return name_; }
  base::Result<Reply> Request(const base::Context& ctx, std::string_view type,
                              const base::OrderedJson& payload) override;
  void Close() override;

  // When the agent last sent a message or a pong (epoch until then).
  base::Time LastSeen() const;
  // Frames waiting for the writer.
  std::size_t queued();
  // The connection's context: ends with the connection.
  const base::Context& context() const { return ctx_; }

  // Starts reading, writing and pinging; `on_end` runs once on the I/O
  // thread after the connection ended, `on_pong` after every pong.
  void start(EndCallback on_end, std::function<void()> on_pong);

 private:
  struct Waiter {
    std::optional<Reply> reply;
    std::condition_variable_any cv;
  };

  base::Status Enqueue(const base::Context& ctx, std::string frame);
  void OfferCancel(const std::string& id);
  void PumpLocked(std::unique_lock<std::mutex>& lock);
  void OnWritten(bool ok);
  void OnMessage(std::string message, bool binary);
  void OnPong();
  void OnPing();
  void ArmPing();
  void End(CloseReason reason);
  void Touch();
  base::Error ClosedError() const;
  void Recovered(std::string_view loop) const;

  const std::string id_;
  const std::string name_;
  const std::shared_ptr<Transport> ws_;
  const ConnTimings timings_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<std::int64_t> last_seen_{0};
  std::function<void()> on_pong_;
  EndCallback on_end_;

  // Outbound queue and the writer's state.
  std::mutex send_mu_;
  std::condition_variable_any room_;
  std::deque<std::string> send_;
  bool writing_ = false;

  // Pending requests by id, and how the connection ended.
  mutable std::mutex wmu_;
  std::map<std::string, std::shared_ptr<Waiter>, std::less<>> waiters_;
  std::optional<CloseReason> ended_;
};

}  // namespace orvalis::agentmux
