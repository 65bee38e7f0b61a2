/*
 * Exercises context endings in real time: cancellation passing down but not up, deadlines keeping
 * their own message, and sleepers being woken by another thread.
 */
#include "internal/base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace orvalis::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  // A fresh child is needed because the first one has already ended through its own cancel.
  auto [other, cancel_other] = WithCancel(parent);
  cancel_parent();
  ASSERT_TRUE(other.Err().has_value());
  EXPECT_EQ(other.Err()->message(), "context canceled");
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineEndsWithItsOwnText) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  std::atomic<bool> fired{false};
  std::stop_callback cb(ctx.Token(), [&] { fired = true; });
  // The 5s is only a ceiling; the 20ms deadline should cut the sleep short.
  EXPECT_FALSE(SleepFor(ctx, 5s));
  EXPECT_TRUE(fired.load());
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  // A child inherits the earlier deadline and the parent's reason.
  auto [child, cancel_child] = WithTimeout(ctx, 1h);
  EXPECT_EQ(child.Err()->message(), "context deadline exceeded");
  // Cancelling after the deadline must leave the first reason in place.
  cancel();
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
}

TEST(Context, CancelWakesSleeperFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread works on its own copy of the cancel handle, and the jthread joins when the test
  // leaves its scope.
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_FALSE(SleepFor(ctx, 10s));
  EXPECT_TRUE(SleepFor(Context::Background(), 1ms));
}

}  // namespace
}  // namespace orvalis::base
