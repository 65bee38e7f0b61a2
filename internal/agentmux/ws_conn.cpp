/*
 * Turns blocking requests into frames on a WebSocket and matches the agent's replies to them by
 * id. Request registers a waiter, queues its frame and sleeps; PumpLocked hands one frame at a
 * time to the transport and OnWritten takes the next; OnMessage fills the waiter and wakes its
 * caller. End records the first reason, wakes the sleepers and empties the queue. send_mu_ guards
 * the queue, wmu_ the waiters and the end; where both are held, send_mu_ is taken first. The
 * object must be owned by a shared_ptr before start, which calls shared_from_this.
 */
#include "internal/agentmux/ws_conn.h"

#include <fmt/core.h>

#include "internal/log/log.h"

namespace orvalis::agentmux {

namespace {

log::Logger Log() { return log::Logger().With({{"component", "agentmux"}}); }

}  // namespace

WsConn::WsConn(std::string id, std::string name, std::shared_ptr<Transport> socket, const base::Context& parent,
               const ConnTimings& timings)
    : id_(std::move(id)),
      name_(std::move(name)),
      ws_(std::move(socket)),
      timings_(timings),
      ctx_(base::Context::Background()) {
  auto [ctx, cancel] = base::WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

WsConn::~WsConn() { cancel_(); }

base::Time WsConn::LastSeen() const { return base::Time(base::Duration(last_seen_.load())); }

std::size_t WsConn::queued() {
  std::lock_guard lock(send_mu_);
  return send_.size();
}

void WsConn::Touch() { last_seen_ = base::SystemClock().Now().time_since_epoch().count(); }

// Call with wmu_ held, since it reads ended_.
base::Error WsConn::ClosedError() const {
  if (ended_ == CloseReason::kTooBig) {
    return base::Errorf("{}: a message exceeded {} bytes", kConnectionClosed, kMaxMessageBytes);
  }
  return base::Error(std::string(kConnectionClosed));
}

void WsConn::Recovered(std::string_view loop) const {
  Log().Error(fmt::format("recovered from panic in agent {}", loop), {{"agent_id", id_},
                                                                      {"agent_name", name_},
                                                                      {"error", log::CurrentExceptionText()},
                                                                      {"stack", log::StackText()}});
}

void WsConn::start(EndCallback on_end, std::function<void()> on_pong) {
  on_end_ = std::move(on_end);
  on_pong_ = std::move(on_pong);
  std::weak_ptr<WsConn> weak = weak_from_this();
  Transport::Handlers h;
  h.on_message = [weak](std::string message, bool binary) {
    if (auto self = weak.lock()) self->OnMessage(std::move(message), binary);
  };
  h.on_ping = [weak] {
    if (auto self = weak.lock()) self->OnPing();
  };
  h.on_pong = [weak] {
    if (auto self = weak.lock()) self->OnPong();
  };
  // The closed callback keeps the connection alive until the registry heard
  // of its end.
  h.on_closed = [self = shared_from_this()](CloseReason reason) {
    self->End(reason);
    if (auto cb = std::move(self->on_end_)) cb(self.get());
  };
  ws_->SetReadLimit(kMaxMessageBytes);
  // Set before Start, so an agent silent from the outset is cut off too: a 100 ms interval gives
  // it 300 ms.
  ws_->SetReadDeadline(3 * timings_.ping_interval);
  ws_->Start(std::move(h));
  ArmPing();
}

base::Result<Reply> WsConn::Request(const base::Context& ctx, std::string_view type,
                                    const base::OrderedJson& payload) {
  const std::string id = NewUUID();
  auto waiter = std::make_shared<Waiter>();
  {
    // The waiter goes in before the frame is queued, so even an instant reply finds it. Checking
    // ended_ under the same lock means a request either fails here or is seen by End.
    std::lock_guard lock(wmu_);
    if (ended_) return base::Fail(ClosedError());
    waiters_.emplace(id, waiter);
  }
  // Takes the waiter out on every return path from here on. It locks wmu_ itself, so the lock for
  // the wait below must be declared after it and thus be released first.
  struct Remove {
    WsConn* conn;
    const std::string& id;
    ~Remove() {
      std::lock_guard lock(conn->wmu_);
      conn->waiters_.erase(id);
    }
  } remove{this, id};

  std::string frame;
  try {
    base::OrderedJson envelope;
    envelope["type"] = type;
    envelope["id"] = id;
    envelope["payload"] = payload;
    frame = base::DumpJson(envelope);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("encode agent request: {}", e.what()));
  }
  if (auto queued = Enqueue(ctx, std::move(frame)); !queued) return base::Fail(queued.error());

  std::unique_lock lock(wmu_);
  waiter->cv.wait(lock, ctx.Token(), [&] { return waiter->reply.has_value() || ended_.has_value(); });
  // A reply that came in before the end still counts, so it is looked at first.
  if (waiter->reply) return std::move(*waiter->reply);
  if (ended_) return base::Fail(ClosedError());
  // OfferCancel takes send_mu_, and Enqueue takes wmu_ while holding send_mu_; keeping wmu_ here
  // would invert that order and could deadlock.
  lock.unlock();
  OfferCancel(id);
  return base::Fail(ctx.Err().value_or(base::Error(std::string(base::kContextCanceled))));
}

base::Status WsConn::Enqueue(const base::Context& ctx, std::string frame) {
  std::unique_lock lock(send_mu_);
  auto closed = [this] {
    std::lock_guard w(wmu_);
    return ended_.has_value();
  };
  room_.wait(lock, ctx.Token(), [&] { return send_.size() < kQueueCapacity || closed(); });
  // The end wins over the caller's own cancellation. A context already done sends nothing, even
  // when the queue has room.
  if (closed()) {
    std::lock_guard w(wmu_);
    return base::Fail(ClosedError());
  }
  if (auto err = ctx.Err()) return base::Fail(*err);
  send_.push_back(std::move(frame));
  PumpLocked(lock);
  return base::Ok();
}

void WsConn::OfferCancel(const std::string& id) {
  base::OrderedJson envelope;
  envelope["type"] = "sql.cancel";
  envelope["id"] = id;
  envelope["payload"] = nullptr;
  std::unique_lock lock(send_mu_);
  if (ctx_.Done() || send_.size() >= kQueueCapacity) return;  // never waits: dropped when full
  send_.push_back(base::DumpJson(envelope));
  PumpLocked(lock);
}

// Returns with the lock released if it took a frame and still held if not, so callers touch no
// guarded state afterwards.
void WsConn::PumpLocked(std::unique_lock<std::mutex>& lock) {
  // writing_ keeps to the one outstanding text write the transport allows. The frame in flight has
  // left the queue, so up to 129 can be pending: 128 queued and one being written.
  if (writing_ || send_.empty() || ctx_.Done()) return;
  writing_ = true;
  std::string frame = std::move(send_.front());
  send_.pop_front();
  room_.notify_all();
  lock.unlock();
  ws_->SendText(std::move(frame), timings_.write_limit, [weak = weak_from_this()](bool ok) {
    if (auto self = weak.lock()) self->OnWritten(ok);
  });
}

void WsConn::OnWritten(bool ok) {
  try {
    if (!ok) {
      End(CloseReason::kWriteFailed);
      return;
    }
    std::unique_lock lock(send_mu_);
    writing_ = false;
    PumpLocked(lock);
  } catch (...) {
    Recovered("writeLoop");
  }
}

void WsConn::OnMessage(std::string message, bool binary) {
  try {
    Touch();
    if (binary) return;
    auto parsed = base::ParseJson(message);
    if (!parsed || !parsed->is_object()) return;
    const base::Json& j = *parsed;
    // A missing or null field reads as empty, any other non-text as nullopt. So {"id":"a"} passes
    // with an empty type, while {"type":1,"id":"a"} is dropped.
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return std::string();
      if (!it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto type = text("type");
    auto id = text("id");
    if (!type || !id || id->empty()) return;
    auto p = j.find("payload");
    Reply reply{std::move(*type), p == j.end() ? "null" : base::DumpJson(*p)};
    std::lock_guard lock(wmu_);
    auto it = waiters_.find(*id);
    if (it == waiters_.end() || it->second->reply) return;  // unknown id, or a second reply
    it->second->reply = std::move(reply);
    it->second->cv.notify_all();
  } catch (...) {
    Recovered("readLoop");
    Close();
  }
}

void WsConn::OnPong() {
  try {
    ws_->SetReadDeadline(3 * timings_.ping_interval);
    Touch();
    if (on_pong_) on_pong_();
  } catch (...) {
    Recovered("readLoop");
  }
}

void WsConn::OnPing() {
  ws_->SetReadDeadline(3 * timings_.ping_interval);
}

void WsConn::ArmPing() {
  ws_->After(timings_.ping_interval, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->ctx_.Done()) return;
    try {
      self->ws_->SendPing(self->timings_.ping_limit, [weak](bool ok) {
        if (auto s = weak.lock(); s && !ok) s->End(CloseReason::kWriteFailed);
      });
      self->ArmPing();
    } catch (...) {
      self->Recovered("pingLoop");
    }
  });
}

void WsConn::End(CloseReason reason) {
  bool first = false;
  {
    std::lock_guard lock(wmu_);
    if (!ended_) {
      ended_ = reason;
      first = true;
      for (auto& [id, w] : waiters_) w->cv.notify_all();
    }
  }
  // Runs after wmu_ is released, because send_mu_ must not be taken under it. Clearing the queue
  // under send_mu_ also removes a frame that Enqueue pushed just before it could see the end.
  if (first) {
    ws_->Close();
    cancel_();
    std::lock_guard lock(send_mu_);
    send_.clear();
    room_.notify_all();
  }
}

void WsConn::Close() { End(CloseReason::kLocal); }

}  // namespace orvalis::agentmux
