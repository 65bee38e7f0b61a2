/*
 * Checks the writers against literal texts and the parsers against instants built by calendar
 * arithmetic, so a mistake shared by a writer and its parser would still show. The UTC and offset
 * writers are also compared with each other at offset zero. The last test changes the TZ variable
 * of the whole process and leaves it at UTC.
 */
#include "internal/base/time_text.h"

#include <gtest/gtest.h>

namespace orvalis::base {
namespace {

using namespace std::chrono;

// Builds a UTC instant without range checks, so callers must pass real dates.
Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
  return sys_days(year_month_day{year{y}, month{mo}, day{d}}) + hours(h) + minutes(mi) + seconds(s) +
         nanoseconds(ns);
}

// The three cases are a fraction cut to two digits, a whole second without a point, and one
// nanosecond, which needs all nine digits.
TEST(StoredTime, WritesUtcWithTrimmedFraction) {
  EXPECT_EQ(FormatStoredTime(At(2025, 6, 1, 12, 3, 7, 250000000)), "2025-06-01 12:03:07.25+00:00");
  EXPECT_EQ(FormatStoredTime(At(2025, 6, 1, 12, 3, 7)), "2025-06-01 12:03:07+00:00");
  EXPECT_EQ(FormatStoredTime(At(2025, 6, 1, 12, 3, 7, 1)), "2025-06-01 12:03:07.000000001+00:00");
}

// Rows that want `base` name one instant in different spellings. The refused rows have a second Z,
// a day February lacks, an hour of 25, a plain word and no text at all.
TEST(StoredTime, LenientReaderForms) {
  Time base = At(2025, 6, 1, 12, 3, 7, 250000000);
  struct Case {
    const char* text;
    std::optional<Time> want;
  } cases[] = {
      {"2025-06-01 12:03:07.25+00:00", base},
      {"2025-06-01 14:03:07.25+02:00", base},
      {"2025-06-01 14:03:07.25 +0200 CEST", base},
      {"2025-06-01 14:03:07.25 +0200 CEST m=+0.000123", base},
      {"  2025-06-01 14:03:07.25 +0200 CEST  ", base},
      {"2025-06-01T12:03:07.25Z", base},
      {"2025-06-01T14:03:07.25+02:00", base},
      {"2025-06-01 12:03:07.25", base},
      {"2025-06-01T12:03:07.25", base},
      {"2025-06-01 12:03:07", At(2025, 6, 1, 12, 3, 7)},
      {"2025-06-01T12:03:07Z", At(2025, 6, 1, 12, 3, 7)},
      {"2025-06-01 12:03", At(2025, 6, 1, 12, 3, 0)},
      {"2025-06-01T12:03", At(2025, 6, 1, 12, 3, 0)},
      {"2025-06-01", At(2025, 6, 1, 0, 0, 0)},
      {"2025-06-01ZZ", std::nullopt},
      {"2025-02-30", std::nullopt},
      {"2025-06-01 25:00:00", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseStoredTime(c.text), c.want) << c.text;
}

TEST(StoredTime, TextOrderIsTimeOrder) {
  // Times written in UTC compare chronologically as text.
  Time earlier = At(2025, 6, 1, 12, 0, 0, 900000000);
  // The texts first differ in the seconds, 00 against 01, so the missing fraction does not matter.
  Time later = At(2025, 6, 1, 12, 0, 1);
  EXPECT_LT(FormatStoredTime(earlier), FormatStoredTime(later));
}

TEST(RFC3339, RoundTrip) {
  Time t = At(2026, 12, 21, 6, 23, 12, 123456000);
  EXPECT_EQ(FormatRFC3339(t), "2026-12-21T06:23:12.123456Z");
  EXPECT_EQ(ParseRFC3339("2026-12-21T06:23:12.123456Z"), t);
  EXPECT_EQ(ParseRFC3339("2026-12-21T08:23:12.123456+02:00"), t);
  // A space between date and time belongs to the stored form only.
  EXPECT_EQ(ParseRFC3339("2026-12-21 06:23:12Z"), std::nullopt);
}

// The UTC form is written digit by digit; the offset form by the formatter.
TEST(RFC3339, UtcFormMatchesTheOffsetFormAtZero) {
  // Time{} is the epoch, and min and max are the ends of the 64-bit range. The 1969 row is a
  // negative count with a full fraction, which a split that truncates towards zero would get
  // wrong.
  const Time cases[] = {
      Time{},
      Time::min(),
      Time::max(),
      At(1700, 1, 1, 0, 0, 0),
      At(1969, 12, 31, 23, 59, 59, 999999999),
      At(2026, 12, 31, 23, 59, 59, 999999999),
      At(2026, 6, 1, 12, 0, 0, 100000000),
      At(2026, 6, 1, 12, 0, 0, 1),
      At(2262, 4, 11, 23, 47, 16, 854775807),
  };
  for (const Time t : cases) {
    EXPECT_EQ(FormatRFC3339(t), FormatRFC3339At(t, seconds(0))) << FormatRFC3339At(t, seconds(0));
  }
  // A literal anchor, since the loop above would pass if both writers were wrong in the same way.
  EXPECT_EQ(FormatRFC3339(At(1999, 2, 3, 4, 5, 6, 7)), "1999-02-03T04:05:06.000000007Z");
}

TEST(RFC3339, AtAnOffset) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // The rows include offsets that move the date back over a year end, that are not whole hours,
  // and that exceed twelve hours.
  struct Case {
    Time t;
    seconds offset;
    std::string want;
  } cases[] = {
      {At(2026, 3, 29, 0, 30, 0), seconds(0), "2026-03-29T00:30:00Z"},
      {At(2026, 3, 29, 0, 30, 0), hours(2), "2026-03-29T02:30:00+02:00"},
      {At(2026, 1, 1, 2, 0, 0, 250000000), -hours(5), "2025-12-31T21:00:00.25-05:00"},
      {At(2026, 1, 1, 0, 0, 0), hours(5) + minutes(45), "2026-01-01T05:45:00+05:45"},
      {At(2026, 1, 1, 0, 0, 0), -(hours(9) + minutes(30)), "2025-12-31T14:30:00-09:30"},
      {At(2026, 1, 1, 0, 0, 0, 1), hours(14), "2026-01-01T14:00:00.000000001+14:00"},
  };
  for (const auto& c : cases) {
    std::string text = FormatRFC3339At(c.t, c.offset);
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(ParseRFC3339(text), c.t) << text;  // the same instant whatever the offset
  }
}

TEST(LocalTimeForms, CarryTheLocalOffset) {
  Time t = At(2026, 7, 1, 6, 23, 12, 123456789);
  setenv("TZ", "UTC", 1);
  // Makes the C library read the changed TZ.
  tzset();
  EXPECT_EQ(FormatLogTime(t), "2026-07-01T06:23:12.123+00:00");
  EXPECT_EQ(FormatRFC3339Local(t), "2026-07-01T06:23:12.123456789Z");
  // Berlin is at +02:00 in July and +01:00 in January, so the two checks show that the offset
  // belongs to the formatted instant.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(FormatLogTime(t), "2026-07-01T08:23:12.123+02:00");
  EXPECT_EQ(FormatRFC3339Local(At(2026, 1, 1, 6, 0, 0, 500000000)), "2026-01-01T07:00:00.5+01:00");
  setenv("TZ", "UTC", 1);
  tzset();
}

}  // namespace
}  // namespace orvalis::base
