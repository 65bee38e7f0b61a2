#pragma once
// CancelWatch arms a cancel action for the duration of one blocking client
// call. When the context ends while armed, a thread of its own first runs
// `cancel` (ask the server to stop the statement) and, if the call has still
// not returned after a grace period, `abort` (cut the connection, so a
// server that no longer answers cannot hold the caller). The destructor
// disarms and waits for that thread, so both actions may use the handles the
// call uses. Create and destroy on the calling thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "internal/base/context.h"

namespace orvalis::sqlrunner {

class CancelWatch {
 public:
  static constexpr std::chrono::milliseconds kAbortGrace{500};

  CancelWatch(const base::Context& ctx, std::function<void()> cancel, std::function<void()> abort = {});
  ~CancelWatch();
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

  // True once the cancel action was started.
  bool fired() const;

 private:
  void Fire();

  std::function<void()> cancel_;
  std::function<void()> abort_;
  mutable std::mutex lock_;
  std::condition_variable finished_cv_;
  bool finished_ = false;
  bool fired_ = false;
  std::thread worker_;
  std::optional<std::stop_callback<std::function<void()>>> callback_;
};

}  // namespace orvalis::sqlrunner
