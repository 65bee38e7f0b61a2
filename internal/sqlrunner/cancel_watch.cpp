#include "internal/sqlrunner/cancel_watch.h"

namespace orvalis::sqlrunner {

CancelWatch::CancelWatch(const base::Context& ctx, std::function<void()> cancel, std::function<void()> abort)
    : cancel_(std::move(cancel)), abort_(std::move(abort)) {
  callback_.emplace(ctx.Token(), std::function<void()>([this] { Fire(); }));
}

void CancelWatch::Fire() {
  std::lock_guard lock(lock_);
  if (fired_ || finished_) return;
  fired_ = true;
  // Never block the thread that ended the context (it may be the timer that
  // serves every deadline of the process).
  worker_ = std::thread([this] {
    if (cancel_) cancel_();
    std::unique_lock lock(lock_);
    if (finished_cv_.wait_for(lock, kAbortGrace, [this] { return finished_; })) return;
    lock.unlock();
    if (abort_) abort_();
  });
}

bool CancelWatch::fired() const {
  std::lock_guard lock(lock_);
  return fired_;
}

CancelWatch::~CancelWatch() {
  callback_.reset();  // waits for a Fire() in progress on another thread
  {
    std::lock_guard lock(lock_);
    finished_ = true;
  }
  finished_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

}  // namespace orvalis::sqlrunner
