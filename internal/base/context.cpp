/*
 * Implements cancellation as a tree of shared states, each with a stop source and the reason it
 * ended. A cancel call, a parent's stop callback, the timer thread and a late deadline check all
 * finish a context through State::End, where the first reason wins. Contexts with a future
 * deadline are also queued with one process-wide timer thread.
 */
#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace orvalis::base {

struct Context::State {
  std::stop_source source;
  std::mutex mu;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  // Keeps the whole chain of ancestors alive as long as a descendant is in use.
  std::shared_ptr<State> parent;
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link;

  void End(std::string_view reason) {
    {
      std::lock_guard lock(mu);
      // A later cancel or deadline must not replace the reason already recorded.
      if (err) return;
      err = Error(std::string(reason));
    }
    // Runs stop callbacks on this thread, so mu must be free by now: a callback may call Err(),
    // which locks it. Setting err first lets those callbacks see the reason.
    source.request_stop();
  }
};

namespace {

using State = Context::State;

// One thread ends contexts whose deadline passed, so that stop callbacks and
// waits on Token() fire without polling.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static auto* timer = new DeadlineTimer();  // never destroyed: threads may outlive main
    return *timer;
  }

  void Add(const std::shared_ptr<State>& state, Context::Clock::time_point at) {
    std::lock_guard lock(mu_);
    // Only a new earliest deadline changes when the thread must wake.
    bool earliest = pending_.empty() || at < pending_.begin()->first;
    pending_.emplace(at, state);
    if (earliest) wake_.notify_one();
  }

 private:
  // Loop uses the mutex, condition and map at once, so thread_ has to stay the last member
  // declared.
  DeadlineTimer() : thread_([this] { Loop(); }) { thread_.detach(); }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto next = pending_.begin()->first;
      if (Context::Clock::now() < next) {
        // Waking early is harmless: the loop reads the earliest deadline again, which may be one
        // just added.
        wake_.wait_until(lock, next);
        continue;
      }
      std::vector<std::weak_ptr<State>> due;
      while (!pending_.empty() && pending_.begin()->first <= Context::Clock::now()) {
        due.push_back(pending_.begin()->second);
        pending_.erase(pending_.begin());
      }
      // End runs foreign callbacks, and one that creates a context with a deadline would call Add
      // and need mu_.
      lock.unlock();
      for (auto& w : due) {
        if (auto s = w.lock()) s->End(kDeadlineExceeded);
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  // Weak entries let an abandoned context be freed before its deadline; the entry itself stays
  // until that time.
  std::multimap<Context::Clock::time_point, std::weak_ptr<State>> pending_;
  std::thread thread_;
};

}  // namespace

struct ContextFactory {
  static WithCancelResult Make(const Context& parent,
                               std::optional<Context::Clock::time_point> deadline) {
    auto state = std::make_shared<State>();
    state->parent = parent.state_;
    auto parent_deadline = parent.Deadline();
    if (parent_deadline && (!deadline || *parent_deadline < *deadline)) deadline = parent_deadline;
    state->deadline = deadline;
    if (parent.Done()) {
      state->End(parent.Err()->message());
    } else {
      // The callback is stored inside the child's own state, so a strong pointer to the child
      // would form a cycle and never be freed.
      std::weak_ptr<State> weak = state;
      std::weak_ptr<State> weak_parent = parent.state_;
      // If the parent ends after the Done() check above, the stop_callback constructor runs the
      // function at once, so the end is not missed.
      state->parent_link = std::make_unique<std::stop_callback<std::function<void()>>>(
          parent.Token(), std::function<void()>([weak, weak_parent] {
            auto child = weak.lock();
            auto p = weak_parent.lock();
            if (!child) return;
            std::string reason(kContextCanceled);
            if (p) {
              std::lock_guard lock(p->mu);
              if (p->err) reason = p->err->message();
            }
            child->End(reason);
          }));
    }
    if (deadline) {
      if (Context::Clock::now() >= *deadline) {
        state->End(kDeadlineExceeded);
      } else {
        DeadlineTimer::Instance().Add(state, *deadline);
      }
    }
    return {Context(state), CancelFunc(state)};
  }

  static Context Background() {
    // Left allocated on purpose of lifetime: the root stays usable while other static objects are
    // destroyed at exit.
    static auto* state = new std::shared_ptr<State>(std::make_shared<State>());
    return Context(*state);
  }
};

Context Context::Background() { return ContextFactory::Background(); }

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  // Reports a passed deadline even if the timer thread has not reached it yet, and stops the token
  // as well.
  if (state_->deadline && Clock::now() >= *state_->deadline) state_->End(kDeadlineExceeded);
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

std::stop_token Context::Token() const { return state_->source.get_token(); }

void CancelFunc::operator()() const {
  // A default-constructed CancelFunc holds no state and does nothing.
  if (state_) state_->End(kContextCanceled);
}

WithCancelResult WithCancel(const Context& parent) {
  return ContextFactory::Make(parent, std::nullopt);
}

WithCancelResult WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  return ContextFactory::Make(parent, deadline);
}

WithCancelResult WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return ContextFactory::Make(parent, Context::Clock::now() + timeout);
}

bool SleepFor(const Context& ctx, Context::Clock::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto token = ctx.Token();
  // The predicate is constantly false, so spurious wakeups go back to waiting and only the timeout
  // or a stop request ends the sleep.
  cv.wait_for(lock, token, d, [] { return false; });
  return !ctx.Done();
}

}  // namespace orvalis::base
