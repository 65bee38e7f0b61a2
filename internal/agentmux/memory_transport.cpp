/*
 * An in-memory transport for tests, with the agent's side driven by the Agent methods. One loop
 * thread runs posted functions and timers, so handlers and completion callbacks run one after
 * another, as on an I/O thread. Most public methods only queue work and return at once; tests then
 * wait on the recorded frames or on the end reason, which the loop publishes under the mutex.
 * Start has to be queued before sends, because a transport not yet started refuses them.
 */
#include "internal/agentmux/memory_transport.h"

#include <deque>
#include <map>
#include <thread>

namespace orvalis::agentmux {

using Clock = std::chrono::steady_clock;

// Shared by the transport, its loop thread and the queued functions, so a function may still use
// it after the transport object is gone.
struct MemoryTransport::Core {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stop = false;
  std::deque<std::function<void()>> posted;
  std::multimap<Clock::time_point, std::function<void()>> timers;

  // Loop-thread state (also read by the test under mu).
  Handlers handlers;
  bool started = false;
  std::optional<CloseReason> ended;
  std::size_t limit = 0;
  std::uint64_t deadline_gen = 0;
  bool auto_pong = true;
  bool stalled = false;
  struct Stalled {
    std::uint64_t id;
    std::string message;
    std::function<void(bool)> done;
  };
  std::uint64_t next_write = 0;
  std::vector<Stalled> stalled_writes;
  std::vector<Frame> written;

  void Post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      posted.push_back(std::move(fn));
    }
    // The loop and the waiting test share this condition variable; waking just one thread might
    // pick the wrong one.
    cv.notify_all();
  }
  void PostAt(Clock::time_point at, std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      timers.emplace(at, std::move(fn));
    }
    cv.notify_all();
  }
  void Record(Frame f) {
    std::lock_guard lock(mu);
    written.push_back(std::move(f));
    cv.notify_all();
  }
  // False before Start as well as after the end. On the loop thread the answer holds until the
  // running function changes it, since started and ended are set on that thread.
  bool Live() {
    std::lock_guard lock(mu);
    return started && !ended;
  }
  // Loop thread only.
  void End(CloseReason reason) {
    std::vector<Stalled> writes;
    Handlers h;
    {
      std::lock_guard lock(mu);
      // The first reason stands; later calls change nothing, so on_closed runs at most once.
      if (ended) return;
      ended = reason;
      writes.swap(stalled_writes);
      h = std::move(handlers);
      handlers = {};
      cv.notify_all();
    }
    // Called without mu, because these callbacks may post new work, which locks it. Stalled writes
    // fail before on_closed is told.
    for (auto& w : writes) w.done(false);
    if (h.on_closed) h.on_closed(reason);
  }
  void Run() {
    std::unique_lock lock(mu);
    while (!stop) {
      // Posted work goes before timers, so a due timer waits until the queue is empty.
      if (!posted.empty()) {
        auto fn = std::move(posted.front());
        posted.pop_front();
        lock.unlock();
        fn();
        lock.lock();
        continue;
      }
      if (!timers.empty() && timers.begin()->first <= Clock::now()) {
        auto fn = std::move(timers.begin()->second);
        timers.erase(timers.begin());
        lock.unlock();
        fn();
        lock.lock();
        continue;
      }
      if (timers.empty()) {
        cv.wait(lock);
      } else {
        // A new timer wakes the loop early, and the next round waits for whichever is then the
        // earliest.
        cv.wait_until(lock, timers.begin()->first);
      }
    }
  }
};

MemoryTransport::MemoryTransport() : core_(std::make_shared<Core>()) {
  // Detached, with its own reference to the core, so the destructor need not wait for it. That
  // lets the transport be destroyed on the loop thread too.
  std::thread([core = core_] { core->Run(); }).detach();
}

MemoryTransport::~MemoryTransport() {
  {
    std::lock_guard lock(core_->mu);
    // The loop ends after the function it is running; work still queued is not run, and on_closed
    // is not called.
    core_->stop = true;
  }
  core_->cv.notify_all();
}

void MemoryTransport::Start(Handlers handlers) {
  core_->Post([c = core_, h = std::move(handlers)]() mutable {
    std::lock_guard lock(c->mu);
    // A Close queued before Start has already ended the transport, so the handlers are dropped
    // unused.
    if (c->ended) return;
    c->handlers = std::move(h);
    c->started = true;
  });
}

void MemoryTransport::SendText(std::string message, Duration limit, std::function<void(bool)> done) {
  core_->Post([c = core_, message = std::move(message), limit, done = std::move(done)]() mutable {
    if (!c->Live()) {
      done(false);
      return;
    }
    std::optional<std::uint64_t> stalled;
    {
      std::lock_guard lock(c->mu);
      if (c->stalled) {
        // The id lets the timer below find this write again after others have come or gone.
        stalled = ++c->next_write;
        c->stalled_writes.push_back({*stalled, std::move(message), std::move(done)});
      }
    }
    if (stalled) {
      // A write released in time is no longer in the list, so its timer does nothing. One still
      // there ends the whole transport, and End then reports false to its callback.
      c->PostAt(Clock::now() + limit, [c, id = *stalled] {
        bool pending = false;
        {
          std::lock_guard lock(c->mu);
          for (const auto& w : c->stalled_writes) pending = pending || w.id == id;
        }
        if (pending) c->End(CloseReason::kWriteFailed);
      });
      return;
    }
    c->Record({Frame::kText, std::move(message)});
    done(true);
  });
}

void MemoryTransport::SendPing(Duration, std::function<void(bool)> done) {
  core_->Post([c = core_, done = std::move(done)] {
    if (!c->Live()) {
      done(false);
      return;
    }
    c->Record({Frame::kPing, {}});
    done(true);
    bool answer = false;
    {
      std::lock_guard lock(c->mu);
      answer = c->auto_pong;
    }
    // Read without mu: handlers are changed on the loop thread alone, and this is that thread. The
    // pong comes after done(true).
    if (answer && c->handlers.on_pong) c->handlers.on_pong();
  });
}

void MemoryTransport::SetReadLimit(std::size_t bytes) {
  core_->Post([c = core_, bytes] {
    std::lock_guard lock(c->mu);
    c->limit = bytes;
  });
}

void MemoryTransport::SetReadDeadline(Duration after) {
  core_->Post([c = core_, after] {
    std::uint64_t gen = 0;
    {
      std::lock_guard lock(c->mu);
      gen = ++c->deadline_gen;
    }
    // A timer is never removed; it is outdated by number. With a second deadline set, the first
    // timer holds 1, sees 2 and does nothing.
    c->PostAt(Clock::now() + after, [c, gen] {
      bool current = false;
      {
        std::lock_guard lock(c->mu);
        current = c->deadline_gen == gen;
      }
      if (current) c->End(CloseReason::kDeadline);
    });
  });
}

void MemoryTransport::After(Duration delay, std::function<void()> fn) {
  core_->PostAt(Clock::now() + delay, [c = core_, fn = std::move(fn)] {
    // A timer due after the end is dropped without a word to its owner.
    if (c->Live()) fn();
  });
}

void MemoryTransport::Close() {
  // Queued behind earlier sends, which are therefore still written; the transport has not
  // necessarily ended when this returns.
  core_->Post([c = core_] { c->End(CloseReason::kLocal); });
}

void MemoryTransport::AgentText(std::string message) {
  core_->Post([c = core_, message = std::move(message)]() mutable {
    if (!c->Live()) return;
    std::size_t limit = 0;
    {
      std::lock_guard lock(c->mu);
      limit = c->limit;
    }
    // Zero means no limit. With a limit of 10, a message of 10 bytes passes and one of 11 ends the
    // transport.
    if (limit > 0 && message.size() > limit) {
      // 1009 is the WebSocket close code for a message too big; it is recorded before the end so a
      // test can see it.
      c->Record({Frame::kClose, {}, 1009});
      c->End(CloseReason::kTooBig);
      return;
    }
    if (c->handlers.on_message) c->handlers.on_message(std::move(message), false);
  });
}

void MemoryTransport::AgentBinary(std::string message) {
  core_->Post([c = core_, message = std::move(message)]() mutable {
    if (c->Live() && c->handlers.on_message) c->handlers.on_message(std::move(message), true);
  });
}

void MemoryTransport::AgentPing() {
  core_->Post([c = core_] {
    if (!c->Live()) return;
    // The transport answers the ping itself; on_ping merely hears of it.
    c->Record({Frame::kPong, {}});
    if (c->handlers.on_ping) c->handlers.on_ping();
  });
}

void MemoryTransport::AgentPong() {
  core_->Post([c = core_] {
    if (c->Live() && c->handlers.on_pong) c->handlers.on_pong();
  });
}

void MemoryTransport::AgentClose() {
  core_->Post([c = core_] { c->End(CloseReason::kPeer); });
}

void MemoryTransport::AutoPong(bool on) {
  std::lock_guard lock(core_->mu);
  // Set directly, not queued, so it also applies to pings queued but not yet run.
  core_->auto_pong = on;
}

void MemoryTransport::StallWrites(bool on) {
  {
    std::lock_guard lock(core_->mu);
    core_->stalled = on;
  }
  if (on) return;
  // Released on the loop thread, where completion callbacks belong, and in the order the writes
  // were made.
  core_->Post([c = core_] {
    std::vector<Core::Stalled> writes;
    {
      std::lock_guard lock(c->mu);
      writes.swap(c->stalled_writes);
    }
    for (auto& w : writes) {
      c->Record({Frame::kText, std::move(w.message)});
      w.done(true);
    }
  });
}

std::vector<MemoryTransport::Frame> MemoryTransport::Written() const {
  std::lock_guard lock(core_->mu);
  return core_->written;
}

std::vector<std::string> MemoryTransport::Texts() const {
  std::lock_guard lock(core_->mu);
  std::vector<std::string> out;
  for (const auto& f : core_->written) {
    if (f.kind == Frame::kText) out.push_back(f.data);
  }
  return out;
}

bool MemoryTransport::WaitTexts(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(core_->mu);
  return core_->cv.wait_for(lock, timeout, [&] {
    std::size_t count = 0;
    // Counts text frames since the transport was made, not since this call; pings, pongs and
    // closes do not count.
    for (const auto& f : core_->written) count += f.kind == Frame::kText ? 1 : 0;
    return count >= n;
  });
}

std::optional<CloseReason> MemoryTransport::Ended() const {
  std::lock_guard lock(core_->mu);
  return core_->ended;
}

bool MemoryTransport::WaitEnded(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(core_->mu);
  // True at once if it has already ended. End sets the reason before it calls on_closed, so that
  // handler may still be running when this returns.
  return core_->cv.wait_for(lock, timeout, [&] { return core_->ended.has_value(); });
}

}  // namespace orvalis::agentmux
