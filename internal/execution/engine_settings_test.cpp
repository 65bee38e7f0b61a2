/*
 * Checks that values out of range leave the process-wide executor settings as they were, and that
 * a step's own time limit replaces the default only when it is above zero.
 */
#include <gtest/gtest.h>

#include "internal/execution/executor.h"

namespace orvalis::execution {
namespace {

using namespace std::chrono_literals;

TEST(EngineSettings, OutOfRangeValuesLeaveTheSetting) {
  EXPECT_EQ(DefaultStepTimeout(), 30s);
  EXPECT_EQ(DefaultRetryCount(), 1);
  EXPECT_EQ(ResultRowCap(), 100);
  SetExecutorDefaults(0s, -1, 0);
  EXPECT_EQ(DefaultStepTimeout(), 30s);
  EXPECT_EQ(DefaultRetryCount(), 1);
  EXPECT_EQ(ResultRowCap(), 100);
  SetExecutorDefaults(5s, 0, 5);
  EXPECT_EQ(DefaultStepTimeout(), 5s);
  EXPECT_EQ(DefaultRetryCount(), 0);
  EXPECT_EQ(ResultRowCap(), 5);
  EXPECT_EQ(StepTimeout(std::nullopt), 5s);
  EXPECT_EQ(StepTimeout(0), 5s);
  EXPECT_EQ(StepTimeout(-3), 5s);
  EXPECT_EQ(StepTimeout(7), 7s);
  EXPECT_EQ(StepTimeout(std::numeric_limits<std::int64_t>::max()), std::chrono::seconds(365LL * 24 * 3600));
  // Puts the starting values back, because the settings are process-wide and outlast this test.
  SetExecutorDefaults(30s, 1, 100);
}

}  // namespace
}  // namespace orvalis::execution
