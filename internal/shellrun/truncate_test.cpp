/*
 * Checks the one-call cut against a table of fixed cases, then takes that cut as the reference for
 * the collector. Random text goes in as random pieces, and both ways must agree on bytes, flag and
 * total.
 */
#include "internal/shellrun/truncate.h"

#include <random>

#include <gtest/gtest.h>

namespace orvalis::shellrun {
namespace {

TEST(TruncateBytes, KeepsHeadOrTail) {
  struct Case {
    std::string input;
    std::int64_t max;
    std::string mode;
    StreamOutput want;
  };
  const Case cases[] = {
      {"abcde", 5, "tail", {"abcde", false, 5}},   // exactly the limit stays whole
      {"abcdef", 5, "tail", {"bcdef", true, 6}},   // limit + 1: bytes 2 .. L+1
      {"abcdef", 5, "head", {"abcde", true, 6}},
      {"abcdef", 5, "Tail", {"abcde", true, 6}},   // only exactly "tail" keeps the end
      {"abcdef", 5, "", {"abcde", true, 6}},
      {"abcdef", 0, "tail", {"abcdef", false, 6}},  // no limit
      {"abcdef", -3, "head", {"abcdef", false, 6}},
      {"", 1, "tail", {"", false, 0}},
      {"\xc3\xa4\xc3\xb6", 3, "tail", {"\xa4\xc3\xb6", true, 4}},  // may split a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TruncateBytes(c.input, c.max, c.mode), c.want) << c.input << " " << c.max << " " << c.mode;
  }
}

// Whatever the chunking, the collector ends with what the cut of the whole
// stream keeps.
TEST(OutputCollector, MatchesTheCutOfTheWholeStream) {
  // The fixed seed gives the same streams and pieces on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (std::string mode : {"tail", "head"}) {
    for (std::int64_t max : {1, 7, 64, 1000}) {
      for (std::size_t len : {0u, 1u, 6u, 7u, 8u, 63u, 64u, 65u, 999u, 5000u}) {
        std::string stream(len, '\0');
        for (auto& ch : stream) ch = static_cast<char>('a' + rng() % 26);
        OutputCollector collector({max, mode});
        for (std::size_t at = 0; at < len;) {
          // A piece may be empty, which must change nothing; one longer than a small limit reaches
          // the replacing branch of tail mode.
          std::size_t n = std::min<std::size_t>(len - at, rng() % 150);
          collector.Append(std::string_view(stream).substr(at, n));
          at += n;
        }
        EXPECT_EQ(std::move(collector).Finish(), TruncateBytes(stream, max, mode))
            << mode << " max=" << max << " len=" << len;
      }
    }
  }
}

TEST(OutputCollector, LimitBelowOneMeansTheDefault) {
  OutputCollector collector({0, "tail"});
  // Zero means "no limit" to TruncateBytes but 65536 to the collector, so the two must not be
  // compared here.
  collector.Append(std::string(70000, 'x'));
  auto out = std::move(collector).Finish();
  EXPECT_EQ(out.bytes.size(), 65536u);
  EXPECT_TRUE(out.truncated);
  EXPECT_EQ(out.total_bytes, 70000);
}

}  // namespace
}  // namespace orvalis::shellrun
