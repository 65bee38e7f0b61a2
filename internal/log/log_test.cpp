/*
 * Tests the logger through its public calls, with CaptureLog as the sink: the layout of a line,
 * filtering by level, quoting, and writes from several threads at once.
 */
#include "internal/log/log.h"

#include "internal/log/log_capture.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvalis::log {
namespace {

using namespace std::chrono;

TEST(Logger, RecordLayoutAndDefaultsOrder) {
  // The four defaults stand in for those of a real process; they must come out after msg and
  // before the bound component.
  CaptureLog capture(Level::kInfo, {{"pid", 42}, {"user", "root"}, {"app", "orvalis"}, {"version", "dev"}});
  Logger().With({{"component", "scheduler"}}).Info("Job started", {{"job", 7}, {"ok", true}});
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0],
            "time=2026-12-21T06:23:12.045+00:00 level=INFO msg=\"Job started\" pid=42 user=root app=orvalis "
            "version=dev component=scheduler job=7 ok=true");
}

TEST(Logger, LevelFiltering) {
  // Level texts match exactly: "Debug" with a capital parses as info (0), so a debug record (-4)
  // is dropped.
  struct Case {
    const char* level_text;
    Level record;
    bool written;
  } cases[] = {
      {"warn", Level::kInfo, false}, {"warn", Level::kWarn, true},   {"warn", Level::kError, true},
      {"debug", Level::kDebug, true}, {"info", Level::kDebug, false}, {"Debug", Level::kDebug, false},
      {"error", Level::kWarn, false}, {"", Level::kInfo, true},
  };
  for (const auto& c : cases) {
    CaptureLog capture(ParseLevel(c.level_text));
    Logger().Log(c.record, "m");
    EXPECT_EQ(capture.lines().size(), c.written ? 1u : 0u) << c.level_text;
  }
}

TEST(Logger, QuotesOnlyWhenNeeded) {
  struct Case {
    Value value;
    const char* rendered;
  } cases[] = {
      {"bare", "k=bare"},
      {"", "k=\"\""},
      {"two words", "k=\"two words\""},
      {"a=b", "k=\"a=b\""},
      {"say \"hi\"", "k=\"say \\\"hi\\\"\""},
      {"line\nfeed", "k=\"line\\nfeed\""},
      {"caf\xC3\xA9", "k=caf\xC3\xA9"},
      {base::Error("boom failed"), "k=\"boom failed\""},
      {base::Duration(1500ms), "k=1.5s"},
      {-3, "k=-3"},
      {2.5, "k=2.5"},
      {false, "k=false"},
  };
  // A new capture for each row keeps its line the only one.
  for (const auto& c : cases) {
    CaptureLog capture(Level::kInfo);
    Info("m", {{"k", c.value}});
    ASSERT_EQ(capture.lines().size(), 1u);
    const std::string line = capture.lines()[0];
    // Searches with the leading blank so that no other key ending in k can match, then adds 1 to
    // skip that blank.
    EXPECT_EQ(line.substr(line.find(" k=") + 1), c.rendered);
  }
}

TEST(Logger, ConcurrentLinesStayWhole) {
  CaptureLog capture(Level::kInfo);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Info("tick", {{"thread", t}, {"i", i}});
    });
  }
  // Destroying the jthreads joins them, so all 8 * 200 = 1600 lines are in before the count.
  threads.clear();
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) ASSERT_EQ(l.rfind("time=", 0), 0u) << l;
}

}  // namespace
}  // namespace orvalis::log
