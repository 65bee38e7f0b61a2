/*
 * Pins down the duration text in both directions: exact output, accepted spellings, exact refusal
 * messages, and values that must survive formatting followed by parsing. The tables include both
 * ends of the 64-bit range, where sign and overflow handling matter most.
 */
#include "internal/base/duration.h"

#include <limits>

#include <gtest/gtest.h>

namespace orvalis::base {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, CanonicalForms) {
  // The row with 3601000000001 is one hour, one second and one nanosecond, so it needs a zero
  // minutes part and leading zeros in the fraction. The last row has a magnitude one above the
  // signed maximum.
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {999ns, "999ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {250us, "250\xC2\xB5s"},
      {1500us, "1.5ms"},
      {500ms, "500ms"},
      {45s, "45s"},
      {1500ms, "1.5s"},
      {2min, "2m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {720h, "720h0m0s"},
      {Duration(3601000000001), "1h0m1.000000001s"},
      {-1500ms, "-1.5s"},
      {Duration(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
}

// Covers signs, a missing digit on either side of the point, summed units and both micro
// characters. The two longest rows sit exactly on the limits for each sign.
TEST(ParseDuration, AcceptsNumbersWithUnits) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", 0ns},     {"-0", 0ns},         {"+0", 0ns},          {"2m", 2min},           {"720h", 720h},
      {"1h30m", 90min}, {"1.5h", 90min},   {".5s", 500ms},       {"1.s", 1s},            {"-1.5s", -1500ms},
      {"10us", 10us}, {"10\xC2\xB5s", 10us}, {"10\xCE\xBCs", 10us}, {"3ns", 3ns},        {"1m0.5s", 60500ms},
      {"9223372036854775807ns", Duration(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<std::int64_t>::min())},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // The error is read only when the assertion fails, because the streamed message is not
    // evaluated otherwise.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseDuration, RefusalTexts) {
  // In "1h 30m" the space belongs to the unit, which runs up to the next digit. The last two rows
  // check that quotes and non-ASCII bytes appear escaped in the message.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"abc", "time: invalid duration \"abc\""},
      {".s", "time: invalid duration \".s\""},
      {"5", "time: missing unit in duration \"5\""},
      {"1h30", "time: missing unit in duration \"1h30\""},
      {"1h 30m", "time: unknown unit \"h \" in duration \"1h 30m\""},
      {"3d", "time: unknown unit \"d\" in duration \"3d\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"1\"x", "time: unknown unit \"\\\"x\" in duration \"1\\\"x\""},
      {"1\xC3\xA9", "time: unknown unit \"\\xc3\\xa9\" in duration \"1\\xc3\\xa9\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(ParseDuration, RoundTripsCanonicalText) {
  // These pass through "1ns", "1.5µs", "2.5ms", "1m1s" and "-2h0m0s", touching each output form
  // and a negative value.
  for (Duration d : {Duration(1), Duration(1500), Duration(2500000), Duration(61000000000), Duration(-7200000000000)}) {
    auto parsed = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(parsed.has_value()) << FormatDuration(d);
    EXPECT_EQ(*parsed, d);
  }
}

}  // namespace
}  // namespace orvalis::base
