#pragma once
// The admission limiter of the job queue: a token bucket that refills at a
// fixed rate up to its size and starts full. Reserve takes a token at once
// and answers how long the caller must wait before using it, so callers
// that come while the bucket is empty queue up behind each other; the wait
// itself happens outside the bucket. Safe to share between threads.

#include <mutex>

#include "internal/base/clock.h"

namespace orvalis::jobrun {

class TokenBucket {
 public:
  TokenBucket(double tokens_per_second, int burst, base::Time now);

  base::Duration Reserve(base::Time now);
  int burst() const { return burst_; }

 private:
  const double rate_;
  const int burst_;
  std::mutex mu_;
  double tokens_;
  base::Time last_;
};

}  // namespace orvalis::jobrun
