#include <algorithm>
#include <atomic>

#include "internal/execution/executor.h"

namespace orvalis::execution {

namespace {

std::atomic<std::int64_t> defaultStepTimeout{std::chrono::nanoseconds(std::chrono::seconds(30)).count()};
std::atomic<std::int64_t> defaultRetryCount{1};
std::atomic<std::int64_t> resultRowCap{100};

// A stored limit beyond this is taken as this: seconds far larger would
// overflow the nanosecond count of a duration.
constexpr std::int64_t kMaxStepSeconds = 365LL * 24 * 3600;

}  // namespace

void SetExecutorDefaults(base::Duration stepTimeout, std::int64_t retryCount, std::int64_t rowCap) {
  if (stepTimeout.count() > 0) defaultStepTimeout = stepTimeout.count();
  if (retryCount >= 0) defaultRetryCount = retryCount;
  if (rowCap > 0) resultRowCap = rowCap;
}

base::Duration DefaultStepTimeout() { return base::Duration(defaultStepTimeout.load()); }
std::int64_t DefaultRetryCount() { return defaultRetryCount.load(); }
std::int64_t ResultRowCap() { return resultRowCap.load(); }

base::Duration StepTimeout(const std::optional<std::int64_t>& timeout_seconds) {
  if (!timeout_seconds || *timeout_seconds <= 0) return DefaultStepTimeout();
  return std::chrono::seconds(std::min(*timeout_seconds, kMaxStepSeconds));
}

}  // namespace orvalis::execution
