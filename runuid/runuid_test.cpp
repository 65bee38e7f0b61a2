/*
 * Tests the permutation on its own, then the generator's option errors, identifier format and tick
 * order. Most generator tests drive time by hand through a fake clock; the concurrency test runs
 * on the default clock with real waiting.
 */
#include "runuid/runuid.h"

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvalis::runuid {
namespace {

using namespace std::chrono;

// With this epoch and pace, a tick equals the milliseconds since 2025-01-01 on the given clock,
// which must outlive the generator.
std::unique_ptr<Generator> Runner(base::Clock& clock) {
  auto g = Generator::New({WithEpoch(sys_days(year{2025} / 1 / 1)), WithPace(milliseconds(1)), WithWidth(8),
                           WithClock(clock)});
  EXPECT_TRUE(g.has_value());
  return std::move(*g);
}

TEST(Feistel, IsABijectionOfItsDomain) {
  // These sizes are small enough to try every input. k = 1 leaves one half empty, 2 splits evenly,
  // and 7 splits into 4 and 3 bits.
  for (unsigned k : {1u, 2u, 7u, 12u}) {
    auto f = NewFeistel(k, 4);
    ASSERT_TRUE(f.has_value());
    std::set<std::uint64_t> seen;
    for (std::uint64_t x = 0; x < (1ULL << k); ++x) {
      std::uint64_t y = (*f)->Obfuscate(x);
      ASSERT_LT(y, 1ULL << k);
      EXPECT_EQ((*f)->Deobfuscate(y), x) << "k=" << k;
      seen.insert(y);
    }
    // As many distinct outputs as inputs, all below 2^k, means every value is hit exactly once.
    EXPECT_EQ(seen.size(), 1ULL << k);
  }
  auto f41 = NewFeistel(41, 4);
  // 41 bits, the size used for width 8, are too many to enumerate, so samples including both ends
  // stand in.
  for (std::uint64_t x : {0ULL, 1ULL, 123456789ULL, (1ULL << 41) - 1}) EXPECT_EQ((*f41)->Deobfuscate((*f41)->Obfuscate(x)), x);
  auto odd = NewFeistel(41, 3);
  for (std::uint64_t x : {5ULL, 99999ULL}) EXPECT_EQ((*odd)->Deobfuscate((*odd)->Obfuscate(x)), x);
}

TEST(Generator, Errors) {
  struct Case {
    base::Result<std::unique_ptr<Generator>> got;
    const char* message;
  } cases[] = {
      {Generator::New({WithWidth(0)}), "width must be >= 1"},
      {Generator::New({WithPace(base::Duration(0))}), "pace must be > 0"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error().message(), c.message);
  }
  auto f = NewFeistel(0, 4);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "feistel: k out of range: 0");
  EXPECT_EQ(NewFeistel(64, 4).error().message(), "feistel: k out of range: 64");
  EXPECT_EQ(NewFeistel(41, 1).error().message(), "feistel: rounds must be >= 2");
}

TEST(Generator, IdentifiersHaveTwoGroupsOfFour) {
  base::FakeClock clock(sys_days(year{2026} / 12 / 21));
  auto g = Runner(clock);
  std::regex shape("^[0-9a-z]{4}-[0-9a-z]{4}$");
  std::set<std::string> seen;
  bool saw_leading_zero = false;
  for (std::int64_t tick = 0; tick < 5000; ++tick) {
    std::string id = g->Format(tick);
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    // Values below 36^7 need padding; that is about one in 28 of the 41-bit range, so 5000 ticks
    // should show some.
    saw_leading_zero = saw_leading_zero || id[0] == '0';
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 5000u);
  EXPECT_TRUE(saw_leading_zero) << "short values must be padded with zeros";
  // Ticks are reduced to 41 bits.
  EXPECT_EQ(g->Format(7), g->Format(7 + (std::int64_t{1} << 41)));
  // Neighbouring ticks do not give neighbouring identifiers.
  std::vector<std::string> ids;
  for (std::int64_t tick = 1000; tick < 1010; ++tick) ids.push_back(g->Format(tick));
  EXPECT_FALSE(std::is_sorted(ids.begin(), ids.end()));
}

TEST(Generator, TicksStrictlyIncreaseWithinAMillisecond) {
  base::FakeClock clock(sys_days(year{2025} / 1 / 1) + milliseconds(500));
  auto g = Runner(clock);
  EXPECT_EQ(g->Generate(), 500);
  // The clock stands still: the second call must wait for the next tick.
  std::atomic<std::int64_t> second{0};
  std::jthread waiter([&] { second = g->Generate(); });
  std::this_thread::sleep_for(milliseconds(20));
  // Any tick returned here would exceed 500, so 0 can only mean that the call is still waiting.
  EXPECT_EQ(second.load(), 0) << "returned before the clock moved on";
  clock.Advance(milliseconds(1));
  waiter.join();
  EXPECT_EQ(second.load(), 501);
}

TEST(Generator, ClockSetFarBackKeepsTicksUnique) {
  base::FakeClock clock(sys_days(year{2026} / 1 / 1));
  auto g = Runner(clock);
  std::int64_t first = g->Generate();
  // An hour is 3,600,000 ticks at this pace, far beyond the wait limit, so both later calls count
  // on from the last tick without sleeping.
  clock.Advance(-hours(1));
  EXPECT_EQ(g->Generate(), first + 1);
  EXPECT_EQ(g->Generate(), first + 2);
}

TEST(Generator, ConcurrentCallersGetDistinctTicks) {
  auto g = Generator::New();
  ASSERT_TRUE(g.has_value());
  std::mutex mu;
  std::set<std::int64_t> ticks;
  {
    // The inner scope joins the threads before the set is read. The local mutex guards only the
    // set; Generate does its own locking.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          auto tick = (*g)->Generate();
          std::lock_guard lock(mu);
          ticks.insert(tick);
        }
      });
    }
  }
  EXPECT_EQ(ticks.size(), 20u);
}

}  // namespace
}  // namespace orvalis::runuid
