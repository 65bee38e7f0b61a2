/*
 * Keeps the map from agent UUID to live connection and runs the connect and disconnect hooks on a
 * small pool of threads. The state sits in a shared block that connection callbacks reach through
 * a weak pointer, so a connection ending late cannot touch a destroyed registry. A connection is
 * taken out of the map, or its slot given to another, before its end is handled; the end callback
 * compares pointers to tell whether it still speaks for the agent.
 */
#include "internal/agentmux/manager.h"

#include <openssl/rand.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "internal/agentmux/ws_conn.h"
#include "internal/base/clock.h"
#include "internal/base/time_text.h"
#include "internal/log/log.h"

namespace orvalis::agentmux {

namespace {

log::Logger Log() { return log::Logger().With({{"component", "agentmux"}}); }

}  // namespace

// A few threads for the hooks and the endpoint's store writes: a slow store
// must never hold an I/O thread, and a reconnect storm must not start a
// thread per event.
class TaskPool {
 public:
  explicit TaskPool(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
  }
  // Runs what is still queued, then joins. It must not run on one of the pool's own threads,
  // because a thread cannot join itself.
  ~TaskPool() {
    {
      std::lock_guard lock(mu_);
      // Set under mu_, so a worker between testing the condition and going to sleep cannot miss
      // it.
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;  // stopping, and everything queued ran
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // An exception leaving a thread's function would end the process; caught here, it costs one
      // task and the worker goes on.
      try {
        task();
      } catch (...) {
        log::LogUnexpected(Log(), "agent task");
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The pool is the last member and so is destroyed first: tasks still queued run while the other
// members exist.
struct Manager::Shared {
  mutable std::shared_mutex mu;  // guards agents
  std::map<std::string, std::shared_ptr<Conn>, std::less<>> agents;
  base::Context ctx = base::Context::Background();
  std::mutex hooks_mu;  // guards the two hooks
  AgentHook on_connect;
  AgentHook on_disconnect;
  TaskPool pool{2};

  // Takes the member by reference so that it is read under hooks_mu, and returns a copy that stays
  // valid if the hook is replaced meanwhile.
  AgentHook Hook(const AgentHook& h) {
    std::lock_guard lock(hooks_mu);
    return h;
  }
};

Manager::Manager(ConnTimings timings)
    : timings_(timings), shared_(std::make_shared<Shared>()) {}

Manager::~Manager() {
  std::map<std::string, std::shared_ptr<Conn>, std::less<>> left;
  {
    std::unique_lock lock(shared_->mu);
    // Emptying the map first lets Close run without mu, and an end callback that still comes finds
    // no entry and posts no disconnect hook.
    left.swap(shared_->agents);
  }
  for (auto& [id, conn] : left) conn->Close();
}

std::shared_ptr<Conn> Manager::Get(std::string_view id) const {
  std::shared_lock lock(shared_->mu);
  auto it = shared_->agents.find(id);
  // The shared pointer keeps the connection object alive for the caller even if it is replaced or
  // unregistered right after.
  return it == shared_->agents.end() ? nullptr : it->second;
}

std::vector<std::string> Manager::List() const {
  std::shared_lock lock(shared_->mu);
  std::vector<std::string> ids;
  ids.reserve(shared_->agents.size());
  for (const auto& [id, conn] : shared_->agents) ids.push_back(id);
  return ids;
}

std::shared_ptr<WsConn> Manager::Register(const std::string& uuid, const std::string& name,
                                          std::shared_ptr<Transport> socket, const std::string& remote,
                                          std::function<void()> on_pong) {
  // Held to the end of the function, so onConnClosed on another thread waits until the new
  // connection is in its slot and started. Neither Close nor start may call it back on this
  // thread, since mu cannot be locked twice.
  std::unique_lock lock(shared_->mu);
  auto& slot = shared_->agents[uuid];
  if (slot) {
    Log().Info("agent replace", {{"op", "replace"}, {"id", uuid}, {"agent", name}});
    slot->Close();  // never waits: the socket closes on its I/O thread
  }
  auto conn = std::make_shared<WsConn>(uuid, name, std::move(socket), shared_->ctx, timings_);
  slot = conn;
  Log().Info("agent connected", {{"op", "register"}, {"id", uuid}, {"agent", name}, {"remote", remote}});
  // Posted while mu is held, so this connection's connect hook is queued ahead of its disconnect
  // hook.
  if (auto hook = shared_->Hook(shared_->on_connect)) {
    shared_->pool.Post([hook, uuid, name] { hook(uuid, name); });
  }
  // The map owns the connection and the connection owns this callback; a strong pointer here would
  // close the circle and keep all of them alive.
  std::weak_ptr<Shared> weak = shared_;
  conn->start(
      [weak, uuid](const WsConn* ended) {
        if (auto shared = weak.lock()) onConnClosed(shared, uuid, ended);
      },
      std::move(on_pong));
  return conn;
}

void Manager::Register(std::shared_ptr<Conn> conn) {
  std::shared_ptr<Conn> replaced;
  {
    std::unique_lock lock(shared_->mu);
    auto& slot = shared_->agents[conn->ID()];
    // Moved out so that the old connection is closed after mu is released.
    replaced = std::move(slot);
    slot = std::move(conn);
  }
  if (replaced) replaced->Close();
}

void Manager::onConnClosed(const std::shared_ptr<Shared>& shared, const std::string& uuid, const WsConn* conn) {
  std::unique_lock lock(shared->mu);
  auto it = shared->agents.find(uuid);
  // If B has replaced A under the same UUID, A's end finds B in the slot and must leave it there.
  if (it == shared->agents.end() || it->second.get() != conn) return;  // replaced or unregistered
  shared->agents.erase(it);
  Log().Info("agent disconnected", {{"op", "unregister"}, {"id", uuid}, {"agent", conn->name()}});
  if (auto hook = shared->Hook(shared->on_disconnect)) {
    shared->pool.Post([hook, uuid, name = conn->name()] { hook(uuid, name); });
  }
}

void Manager::Unregister(std::string_view id) {
  std::shared_ptr<Conn> removed;
  {
    std::unique_lock lock(shared_->mu);
    auto it = shared_->agents.find(id);
    if (it == shared_->agents.end()) return;
    removed = std::move(it->second);
    // Erased before Close, so the end callback finds nothing and the disconnect hook stays silent.
    shared_->agents.erase(it);
  }
  removed->Close();
}

NotifyResult Manager::NotifyAgentDeleted(std::string_view id, std::string_view reason,
                                         std::chrono::milliseconds limit) {
  auto conn = Get(id);
  // The default result reads as offline, not acknowledged and without error.
  if (!conn) return {};
  std::string when = base::FormatRFC3339Local(
      std::chrono::time_point_cast<std::chrono::seconds>(base::SystemClock().Now()));
  auto [ctx, cancel] = base::WithTimeout(shared_->ctx, limit);
  auto reply = conn->SendAndWait(ctx, "agent.deleted", base::OrderedJson{{"reason", reason}, {"when", when}});
  cancel();
  if (!reply) {
    Log().Warn("notify delete error", {{"op", "notify-delete"}, {"id", std::string(id)}, {"error", reply.error()}});
    // online stays true here: a connection was found, even if it ended or timed out while waiting.
    return {false, true, base::Fail(reply.error())};
  }
  // A reply of another type counts as online but not acknowledged, with no error.
  return {reply->type == "agent.deleted.ack", true, base::Ok()};
}

void Manager::SetOnConnect(AgentHook hook) {
  std::lock_guard lock(shared_->hooks_mu);
  shared_->on_connect = std::move(hook);
}

void Manager::SetOnDisconnect(AgentHook hook) {
  std::lock_guard lock(shared_->hooks_mu);
  shared_->on_disconnect = std::move(hook);
}

void Manager::Post(std::function<void()> task) { shared_->pool.Post(std::move(task)); }

Manager& DefaultManager() {
  static auto* manager = new Manager();  // never destroyed: threads may outlive main
  return *manager;
}

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The system's random source failing is not something to go on from
    // with predictable ids.
    throw std::runtime_error("random source unavailable");
  }
  // The high half of byte 6 becomes the version, 4: 0xab turns into 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10, the variant: 0xff turns into 0xbf and 0x00 into 0x80, so
  // the fourth group starts with 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

}  // namespace orvalis::agentmux
