/*
 * Checks the defaults first and then that values outside a sensible range come back as they were
 * set.
 */
#include "internal/notify/alerts.h"

#include <gtest/gtest.h>

#include "internal/base/duration.h"

namespace orvalis::notify {
namespace {

// The defaults are read before the first setter call, because the limits belong to the process and
// not to the test.
TEST(AlertThresholds, DefaultsThenSetValuesUnchanged) {
  EXPECT_EQ(base::FormatDuration(GetJobMissGrace()), "2m0s");
  EXPECT_EQ(GetJobConsecutiveFailuresError(), 3);
  EXPECT_EQ(base::FormatDuration(GetJobRuntimeWarning()), "5m0s");
  EXPECT_EQ(base::FormatDuration(GetConnectionFlapWindow()), "5m0s");
  EXPECT_EQ(GetConnectionFlapChangeCount(), 4);
  EXPECT_EQ(base::FormatDuration(GetAgentHeartbeatGrace()), "1m0s");
  EXPECT_EQ(GetDiskFreeWarnPercent(), 15);
  EXPECT_EQ(GetDiskFreeErrorPercent(), 5);
  EXPECT_EQ(base::FormatDuration(GetCertWarn()), "720h0m0s");
  EXPECT_EQ(base::FormatDuration(GetCertError()), "24h0m0s");
  EXPECT_EQ(GetLoginFailedAttemptsWarn(), 5);
  EXPECT_EQ(GetLoginFailedAttemptsError(), 10);
  EXPECT_EQ(GetRateLimitPerSourcePerMin(), 30);

  // Setters do not validate: a negative grace is stored as given.
  SetJobMissGrace(base::Duration(-1));
  EXPECT_EQ(GetJobMissGrace(), base::Duration(-1));
  SetJobConsecutiveFailuresError(0);
  EXPECT_EQ(GetJobConsecutiveFailuresError(), 0);
  // Puts the two changed limits back to their defaults, since the values outlive this test and
  // would be seen by later tests in the same process.
  SetJobMissGrace(std::chrono::minutes(2));
  SetJobConsecutiveFailuresError(3);
}

}  // namespace
}  // namespace orvalis::notify
