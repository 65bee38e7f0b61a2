#include "internal/jobrun/token_bucket.h"

#include <gtest/gtest.h>

namespace orvalis::jobrun {
namespace {

using namespace std::chrono;

TEST(TokenBucket, StartsFullRefillsAtItsRateAndQueuesWaiters) {
  base::Time t0 = sys_days(year{2026} / 1 / 1);
  TokenBucket bucket(1000, 3, t0);
  std::vector<base::Duration> waits;
  for (int i = 0; i < 5; ++i) waits.push_back(bucket.Reserve(t0));
  EXPECT_EQ(waits, (std::vector<base::Duration>{0ms, 0ms, 0ms, 1ms, 2ms}));

  // Long idle refills to the bucket size, not beyond.
  base::Time later = t0 + seconds(10);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bucket.Reserve(later), 0ms);
  EXPECT_EQ(bucket.Reserve(later), 1ms);
  // Half a token's time later the next one is half a millisecond away (behind the waiter already queued).
  EXPECT_EQ(bucket.Reserve(later + microseconds(500)), 1500us);
  // A clock that went back refills nothing.
  EXPECT_EQ(bucket.Reserve(t0), 2500us);
}

}  // namespace
}  // namespace orvalis::jobrun
