/*
 * Checks cron parsing and the search for the next activation through tables of cases. Refused
 * expressions are compared with their complete error text. Accepted ones go through FirstFrom,
 * which parses, searches from an inclusive start minute and turns the result, the lack of one or a
 * parse error into one string, so a table row needs just an expected text. Separate tables cover
 * day-field matching, daylight-saving changes and the choice of zone.
 */
#include "internal/scheduler/cron.h"

#include <string>

#include <gtest/gtest.h>

#include "internal/scheduler/test_times.h"

namespace orvalis::scheduler {
namespace {

using namespace std::chrono;
using testing::At;
using testing::Show;

// The first activation at or after `from` (a whole minute), shown in the
// zone the expression is evaluated in; "none" when there is none within the
// horizon, else the parse error.
std::string FirstFrom(std::string_view expr, std::string_view from, const Zone& reference = Zone::Utc()) {
  auto parsed = CronExpr::Parse(expr);
  // A parse error comes back as ordinary text, so a row with a wrong expression fails with the
  // parser's reason beside the expected time.
  if (!parsed) return parsed.error().message();
  sys_seconds t = floor<seconds>(At(from).time);
  auto next = parsed->Next(t - seconds{1}, reference);
  if (!next) return "none";
  // The offset in the text tells which zone was used: the default reference prints `Z`, an
  // explicit `TZ=UTC` prints `+00:00`.
  return Show(ZonedTime{base::Time{*next}, parsed->ZoneFor(reference)});
}

TEST(CronExpr, RefusesAnythingButFiveFields) {
  // Messages are matched whole, so rewording one in the parser breaks this table. A value too long
  // for 32 bits, such as 99999999999, must still be reported as out of range, and names count just
  // in their own field: `jan` is refused as a day of month.
  struct {
    std::string expr;
    std::string error;
  } cases[] = {
      {"* * * *", R"(cron: expected exactly 5 fields, found 4: "* * * *")"},
      {"* * * * * *", R"(cron: expected exactly 5 fields, found 6: "* * * * * *")"},
      {"@daily", R"(cron: expected exactly 5 fields, found 1: "@daily")"},
      {"   ", R"(cron: expected exactly 5 fields, found 0: "   ")"},
      {"60 * * * *", R"(cron: minute field "60": "60" is outside 0-59)"},
      {"99999999999 * * * *", R"(cron: minute field "99999999999": "99999999999" is outside 0-59)"},
      {"* 24 * * *", R"(cron: hour field "24": "24" is outside 0-23)"},
      {"* * 0 * *", R"(cron: day of month field "0": "0" is outside 1-31)"},
      {"* * * 13 *", R"(cron: month field "13": "13" is outside 1-12)"},
      {"* * * * 8", R"(cron: day of week field "8": "8" is outside 0-7)"},
      {"*/0 * * * *", R"(cron: minute field "*/0": bad step "0")"},
      {"* * * jan/ *", R"(cron: month field "jan/": bad step "")"},
      {"*/11111111111 * * * *", R"(cron: minute field "*/11111111111": bad step "11111111111")"},
      {"*/1x * * * *", R"(cron: minute field "*/1x": bad step "1x")"},
      {"5-1 * * * *", R"(cron: minute field "5-1": range "5-1" runs backwards)"},
      {"a * * * *", R"(cron: minute field "a": bad value "a")"},
      {"1x * * * *", R"(cron: minute field "1x": bad number "1x")"},
      {"1,,2 * * * *", R"(cron: minute field "1,,2": empty list item)"},
      {"* * * foo *", R"(cron: month field "foo": bad value "foo")"},
      {"* * * * mon-", R"(cron: day of week field "mon-": missing value)"},
      {"* * * * monday", R"(cron: day of week field "monday": bad value "monday")"},
      {"* * jan * *", R"(cron: day of month field "jan": bad value "jan")"},
      {"TZ=Mars/Base * * * * *", R"(cron: unknown time zone "Mars/Base")"},
      {"CRON_TZ=../../etc/passwd * * * * *", R"(cron: unknown time zone "../../etc/passwd")"},
      {"TZ= * * * * *", R"(cron: unknown time zone "")"},
      {"TZ=Europe/Berlin", R"(cron: zone prefix without an expression: "TZ=Europe/Berlin")"},
      {std::string(2000, '*'), "cron: expression longer than 1024 bytes"},
  };
  for (const auto& c : cases) {
    auto got = CronExpr::Parse(c.expr);
    // Asserted rather than expected, since the next line reads an error that a successful parse
    // would not have.
    ASSERT_FALSE(got) << c.expr;
    EXPECT_EQ(got.error().message(), c.error) << c.expr;
  }
}

TEST(CronExpr, ListsRangesStepsAndNames) {
  struct {
    const char* expr;
    const char* from;
    const char* want;
  } cases[] = {
      {"*/15 * * * *", "2025-06-01T10:07:00Z", "2025-06-01T10:15:00Z"},
      {"*/15 * * * *", "2025-06-01T10:15:00Z", "2025-06-01T10:15:00Z"},
      {"10/20 * * * *", "2025-06-01T10:31:00Z", "2025-06-01T10:50:00Z"},
      {"0 22 * * 1-5", "2025-06-13T22:01:00Z", "2025-06-16T22:00:00Z"},
      {"0 9 * * mon-fri", "2025-06-14T00:00:00Z", "2025-06-16T09:00:00Z"},
      {"0 9 * * MON-Fri", "2025-06-14T00:00:00Z", "2025-06-16T09:00:00Z"},
      {"0 0 1 jan *", "2025-06-01T00:00:00Z", "2026-01-01T00:00:00Z"},
      {"0 0 1 JAN,jul *", "2025-06-01T00:00:00Z", "2025-07-01T00:00:00Z"},
      {"0 0,12 1 */2 *", "2025-02-01T00:00:00Z", "2025-03-01T00:00:00Z"},
      {"5 4 * * sun", "2025-06-14T00:00:00Z", "2025-06-15T04:05:00Z"},
      {"5 4 * * 7", "2025-06-14T00:00:00Z", "2025-06-15T04:05:00Z"},
      {"5 4 * * 0", "2025-06-14T00:00:00Z", "2025-06-15T04:05:00Z"},
      {"5 4 * * 5-7", "2025-06-14T05:00:00Z", "2025-06-15T04:05:00Z"},
      {"*\t*  * * ?", "2025-06-01T10:00:00Z", "2025-06-01T10:00:00Z"},
      {"  TZ=UTC 0 0 * * *  ", "2025-06-01T10:00:00Z", "2025-06-02T00:00:00+00:00"},
      {"0 0 * * *", "2025-12-31T00:01:00Z", "2026-01-01T00:00:00Z"},
      {"59 23 31 12 *", "2025-12-31T23:59:00Z", "2025-12-31T23:59:00Z"},
      {"59 23 31 12 *", "2026-01-01T00:00:00Z", "2026-12-31T23:59:00Z"},
      {"0 0 29 2 *", "2025-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"0 0 30 2 *", "2025-01-01T00:00:00Z", "none"},
      {"0 0 31 4,6,9,11 *", "2025-01-01T00:00:00Z", "none"},
      // 2100 is no leap year: the next 29 February lies eight years ahead.
      {"0 0 29 2 *", "2096-03-01T00:00:00Z", "none"},
      {"TZ=Asia/Tokyo 0 9 * * *", "2025-01-01T01:00:00Z", "2025-01-02T09:00:00+09:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstFrom(c.expr, c.from), c.want) << c.expr << " from " << c.from;
}

// 2025-06-14 is a Saturday, 2025-06-20 the following Friday.
TEST(CronExpr, EitherDayFieldMatchesWhenBothAreRestricted) {
  struct {
    const char* expr;
    const char* want;
  } cases[] = {
      {"0 12 13 * 5", "2025-06-20T12:00:00Z"},  // the Friday comes before 13 July
      {"0 12 13 * *", "2025-07-13T12:00:00Z"},    {"0 12 13 * ?", "2025-07-13T12:00:00Z"},
      {"0 12 * * 5", "2025-06-20T12:00:00Z"},     {"0 12 ? * 5", "2025-06-20T12:00:00Z"},
      {"0 12 1-7 * mon", "2025-06-16T12:00:00Z"},  // not "first Monday of the month"
      {"0 12 */10 * 5", "2025-06-20T12:00:00Z"},   // a stepped field is restricted
      {"0 12 21 * */7", "2025-06-15T12:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstFrom(c.expr, "2025-06-14T13:00:00Z"), c.want) << c.expr;
}

// Asked in UTC as the scheduler loop asks; the prefix zone decides.
TEST(CronExpr, DaylightSavingInPrefixZones) {
  // In Berlin 02:00 jumps to 03:00 at 01:00 UTC on 30 March, so 02:00 and 02:30 both fall in the
  // gap and collapse into one activation at 03:00. On 26 October 02:30 occurs at 00:30 and again
  // at 01:30 UTC. The first one counts, so a search from 01:10 UTC, before the second, must still
  // answer the 27th.
  struct {
    const char* expr;
    const char* from;
    const char* want;
  } cases[] = {
      {"TZ=Europe/Berlin 30 2 * * *", "2025-03-30T00:00:00Z", "2025-03-30T03:00:00+02:00"},
      {"TZ=Europe/Berlin 30 2 * * *", "2025-03-30T01:01:00Z", "2025-03-31T02:30:00+02:00"},
      {"TZ=Europe/Berlin 0,30 2 * * *", "2025-03-30T00:00:00Z", "2025-03-30T03:00:00+02:00"},
      {"TZ=Europe/Berlin 0,30 2 * * *", "2025-03-30T01:01:00Z", "2025-03-31T02:00:00+02:00"},
      {"TZ=Europe/Berlin 0 9 * * *", "2025-03-29T09:00:00Z", "2025-03-30T09:00:00+02:00"},
      {"CRON_TZ=Europe/Berlin 30 2 * * *", "2025-10-26T00:00:00Z", "2025-10-26T02:30:00+02:00"},
      {"CRON_TZ=Europe/Berlin 30 2 * * *", "2025-10-26T00:31:00Z", "2025-10-27T02:30:00+01:00"},
      {"CRON_TZ=Europe/Berlin 30 2 * * *", "2025-10-26T01:10:00Z", "2025-10-27T02:30:00+01:00"},
      // The repeated hour's wall-clock times have all run once already.
      {"CRON_TZ=Europe/Berlin */30 * * * *", "2025-10-26T00:31:00Z", "2025-10-26T03:00:00+01:00"},
      {"TZ=America/New_York 30 2 * * *", "2025-03-09T06:00:00Z", "2025-03-09T03:00:00-04:00"},
      {"TZ=America/New_York 30 2 * * *", "2025-03-09T07:01:00Z", "2025-03-10T02:30:00-04:00"},
      {"TZ=America/New_York 30 1 * * *", "2025-11-02T05:00:00Z", "2025-11-02T01:30:00-04:00"},
      {"TZ=America/New_York 30 1 * * *", "2025-11-02T05:31:00Z", "2025-11-03T01:30:00-05:00"},
      {"TZ=America/New_York 0 9 * * *", "2025-03-08T15:00:00Z", "2025-03-09T09:00:00-04:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstFrom(c.expr, c.from), c.want) << c.expr << " from " << c.from;
}

TEST(CronExpr, WithoutPrefixReadsTheReferenceZone) {
  // 07:00 UTC is 08:00 in Berlin in January and 03:00 in New York in July, so 09:00 is still ahead
  // on the same day in both.
  EXPECT_EQ(FirstFrom("0 9 * * *", "2025-01-10T07:00:00Z", testing::Berlin()), "2025-01-10T09:00:00+01:00");
  EXPECT_EQ(FirstFrom("0 9 * * *", "2025-07-10T07:00:00Z", testing::NewYork()), "2025-07-10T09:00:00-04:00");
}

}  // namespace
}  // namespace orvalis::scheduler
