/*
 * Checks the size formatting, the reply text with its control method, and a Sampler used directly
 * on the test process. The background updates are not started here, so the shared record keeps its
 * initial zeros and the reply obtained through the service table is predictable.
 */
#include "cmd/app/systemdata/systemdata.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/rpc/service_table.h"

namespace orvalis::app::systemdata {
namespace {

// 999999999 bytes round up to 1000.00 before the zeros are trimmed; 10000000 and 100000000 show
// that zeros before the point survive.
TEST(FormatMegabytes, TwoDecimalsOrTwoSignificantDigitsBelowOne) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 MB"},           {1, "0.000001 MB"},  {999, "0.001 MB"},         {500000, "0.5 MB"},
      {5000000, "5 MB"},     {10000000, "10 MB"}, {12345678, "12.35 MB"},
      {100000000, "100 MB"}, {1234, "0.00123 MB"}, {999999999, "1000 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatMegabytes(c.bytes), c.text) << c.bytes;
}

TEST(SystemData, ReplyTextAndControlMethod) {
  // The values are positional and follow the field order of SystemData.
  SystemData d{12345678, 5000000, 17, 8, 12.345};
  EXPECT_EQ(SystemDataText(d, "/srv/orvalis"),
            "\nAlloc: 12.35 MB\nSystemAlloc: 5 MB\nNumTasks: 17\nNumCPUs: 8\nCPUPercent: 12.3\nDataDir: /srv/orvalis\n");

  // Before the first sample the record is all zero; the method formats it
  // with the data directory of the moment.
  std::string dir = "/data/one";
  ASSERT_TRUE(RegisterSystemDataService([&dir] { return dir; }).has_value());
  auto reply = rpc::Services().Call("SystemData.GetSystemData", base::Json::object());
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->get<std::string>(),
            "\nAlloc: 0 MB\nSystemAlloc: 0 MB\nNumTasks: 0\nNumCPUs: 0\nCPUPercent: 0.0\nDataDir: /data/one\n");
  EXPECT_FALSE(RegisterSystemDataService([] { return ""; }).has_value()) << "a second registration must fail";
}

TEST(Sampler, FiguresFollowTheProcess) {
  Sampler sampler;
  SystemData first = sampler.Sample();
  EXPECT_EQ(first.CPUPercent, 0) << "nothing to compare with yet";
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(first.NumCPUs, CPU_COUNT(&set));
  EXPECT_GE(first.NumTasks, 1);
  EXPECT_GT(first.SystemAlloc, 0u);

  // Started threads are counted, memory held for live data is seen.
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&stop] {
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  // 32 MiB that must stay allocated until the second sample, which is expected to show at least
  // that much growth.
  std::vector<char> held(32 << 20, 'x');
  // Busy time is counted in ticks, so the loop has to last long enough for some to pass: 300 ms is
  // about 30 at the usual 100 a second.
  auto busy_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  // volatile keeps the compiler from dropping the additions.
  volatile std::uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < busy_until) spin = spin + 1;
  // Taken before `stop` is set, while the four extra threads still exist to be counted.
  SystemData second = sampler.Sample();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GE(second.NumTasks, first.NumTasks + 4);
  EXPECT_GE(second.Alloc, first.Alloc + held.size());
  EXPECT_GT(second.CPUPercent, 0);
  EXPECT_LE(second.CPUPercent, 100);
}

}  // namespace
}  // namespace orvalis::app::systemdata
