/*
 * Paces callers by letting the token balance go below zero: Reserve takes its token at once and
 * returns how long the caller must wait, so later callers wait longer.
 */
#include "internal/jobrun/token_bucket.h"

#include <algorithm>
#include <cmath>

namespace orvalis::jobrun {

TokenBucket::TokenBucket(double tokens_per_second, int burst, base::Time now)
    : rate_(tokens_per_second), burst_(std::max(1, burst)), tokens_(burst_), last_(now) {}

base::Duration TokenBucket::Reserve(base::Time now) {
  std::lock_guard lock(mu_);
  // A clock that went back refills nothing and moves nothing back.
  if (now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min<double>(burst_, tokens_ + elapsed * rate_);
    last_ = now;
  }
  tokens_ -= 1;
  if (tokens_ >= 0) return base::Duration::zero();
  // A balance of -2 at 1000 tokens per second gives 2,000,000 ns.
  return base::Duration(static_cast<base::Duration::rep>(std::ceil(-tokens_ / rate_ * 1e9)));
}

}  // namespace orvalis::jobrun
