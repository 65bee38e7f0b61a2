#pragma once
// Context carries cancellation and a deadline through the engine, the runners
// and the HTTP handlers. A Context is a cheap handle to shared state: copies
// see the same cancellation, and a child ends when its parent ends. All
// members may be called from any thread.
//
// When a context ends, Err() reads "context canceled" after a cancel and
// "context deadline exceeded" after its deadline; those texts reach run and
// step messages.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "internal/base/error.h"

namespace orvalis::base {

inline constexpr std::string_view kContextCanceled = "context canceled";
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();

  bool Done() const;
  // The reason the context ended, or nullopt while it is live.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (nullopt without one; zero once passed).
  std::optional<Clock::duration> Remaining() const;
  // Stops when the context ends (deadline included); for std::stop_callback
  // and interruptible waits.
  std::stop_token Token() const;

  struct State;

 private:
  friend class CancelFunc;
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Ends the context it was made with ("context canceled"); idempotent.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend struct ContextFactory;
  explicit CancelFunc(std::shared_ptr<Context::State> state) : state_(std::move(state)) {}
  std::shared_ptr<Context::State> state_;
};

struct WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

WithCancelResult WithCancel(const Context& parent);
// The child also ends at `deadline` or at its parent's deadline, if earlier.
WithCancelResult WithDeadline(const Context& parent, Context::Clock::time_point deadline);
WithCancelResult WithTimeout(const Context& parent, Context::Clock::duration timeout);

// Sleeps for `d` unless the context ends first; returns false when it ended.
bool SleepFor(const Context& ctx, Context::Clock::duration d);

}  // namespace orvalis::base
