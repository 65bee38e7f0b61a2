/*
 * Checks NextRunTime from the outside: a JSON document and a reference go in, and in most tests
 * the answer is compared as one string, either the run time with its offset or the error message.
 * Rule and Cron build most of the recurring documents, and the larger tables go through RunUtc,
 * which sets both the local zone and the reference's zone to UTC. The later tests build their own
 * ScheduleEnv, because there the local zone, the zone of startAt and the zone of the reference
 * differ and decide the result. Cases are independent of each other, except that the phase test
 * feeds each run found into the next reference.
 */
#include "internal/scheduler/schedule.h"

#include <string>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/scheduler/test_times.h"

namespace orvalis::scheduler {
namespace {

using testing::At;
using testing::Berlin;
using ::testing::HasSubstr;
using testing::NewYork;
using testing::Outcome;

// A recurring structured document; `extra` adds keys such as endAt.
std::string Rule(std::string_view start, std::string_view rule, std::string_view extra = "") {
  // Doubled braces are fmt's escape for one literal brace. `rule` goes in as raw JSON, which lets
  // a case pass "[]" or a wrong type on purpose. `extra` lands after the rule object, at the level
  // of the document, so it has to bring its own leading comma, as in `,"endAt":"..."`.
  return fmt::format(R"({{"kind":"recurring","startAt":"{}","rule":{}{}}})", start, rule, extra);
}

// Only mode "cron" makes the expression count. `expr` is not escaped, so it must not hold a quote
// or a backslash.
std::string Cron(std::string_view start, std::string_view expr) {
  return fmt::format(R"({{"kind":"recurring","mode":"cron","startAt":"{}","cron":"{}"}})", start, expr);
}

// One row of a table. A field of the document is varied in `doc`, and the row's name is printed on
// failure because many rows share one TEST.
struct Case {
  std::string name;
  std::string doc;
  std::string ref;  // RFC 3339, read in UTC
  // The run time in the zone it was built in, offset included, or else the whole error message.
  // Both share one field, so a row that expects a failure needs no separate form, and a right
  // instant with the wrong offset still fails.
  std::string want;
};

// Runs a table with UTC as the local zone, so an instant ending in Z is read in the same zone as
// the reference, and other offsets stay fixed offsets. Each row passes a reference, so the fake
// clock should not matter; a call that fell back on it would answer from the default base::Time
// and miss the expected text.
void RunUtc(const std::vector<Case>& cases) {
  base::FakeClock clock(base::Time{});
  ScheduleEnv env{&clock, Zone::Utc()};
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so that one wrong row does not hide the rows after it. The
    // document is printed too, since most rows differ only there.
    EXPECT_EQ(Outcome(NextRunTime(c.doc, At(c.ref), env)), c.want) << c.name << "\n" << c.doc;
  }
}

// A single run is compared in whole minutes on both sides: runAt and the reference each lose their
// seconds first. So runAt 10:00:42 is still due when asked at 10:00:50, both being 10:00, and is
// gone at 10:01:00.
TEST(NextRunTime, SingleSchedules) {
  // An unparsable runAt gives the same answer as a missing one, whereas a bad startAt or endAt is
  // a decoding error (see DecodingErrorsAndKeyMatching). The year 9999 decodes well, as the
  // document holds seconds, but it does not fit base::Time and therefore ends as no next run.
  RunUtc({
      {"run minute equals the reference minute", R"({"kind":"single","runAt":"2025-01-01T10:00:00Z"})",
       "2025-01-01T10:00:00Z", "2025-01-01T10:00:00Z"},
      {"reference seconds are dropped", R"({"kind":"single","runAt":"2025-01-01T10:00:00Z"})", "2025-01-01T10:00:59Z",
       "2025-01-01T10:00:00Z"},
      {"run minute one minute before the reference", R"({"kind":"single","runAt":"2025-01-01T10:00:00Z"})",
       "2025-01-01T10:01:00Z", "no next run time"},
      {"fractional seconds accepted and truncated", R"({"kind":"single","runAt":"2025-01-01T10:00:42.123456Z"})",
       "2025-01-01T10:00:50Z", "2025-01-01T10:00:00Z"},
      {"offset kept as the result's zone", R"({"kind":"single","runAt":"2025-01-01T15:30:00+05:30"})",
       "2025-01-01T00:00:00Z", "2025-01-01T15:30:00+05:30"},
      {"startAt and endAt play no part", R"({"kind":"single","runAt":"2025-06-01T00:00:00Z",
        "startAt":"2026-01-01T00:00:00Z","endAt":"2025-01-01T00:00:00Z"})",
       "2025-05-01T00:00:00Z", "2025-06-01T00:00:00Z"},
      {"unparsable runAt counts as absent", R"({"kind":"single","runAt":"tomorrow"})", "2025-01-01T00:00:00Z",
       "single schedule missing runAt"},
      {"missing runAt", R"({"kind":"single"})", "2025-01-01T00:00:00Z", "single schedule missing runAt"},
      {"run beyond what an instant holds", R"({"kind":"single","runAt":"9999-01-01T00:00:00Z"})",
       "2025-01-01T00:00:00Z", "no next run time"},
  });
}

// Covers what is settled before or around the rule itself: the kind, the choice between cron and
// structured, the required startAt, and both ends of the series. Kind and mode values are
// case-sensitive although keys are not, so "Recurring" is unknown and "Cron" falls to the
// structured branch, where the cron text is ignored.
TEST(NextRunTime, KindsModesAndRecurringLimits) {
  // Shared by the endAt rows. From startAt 10:00 it runs at 10:00, 10:15, 10:30 and so on, which
  // puts a run exactly on the 10:15 and 11:00 limits used below.
  const std::string every15 = R"({"freq":"minute","interval":15})";
  // endAt works differently on the two sides. A reference at endAt is already too late, even
  // though 11:00 is a run of the series; a candidate exactly at endAt still counts, so asking at
  // 10:01 with an end of 10:15 gives 10:15. The reference is held against endAt before the rule is
  // looked at, which is why freq "bogus" past the end reports no next run and not an unknown freq.
  RunUtc({
      {"null document", "null", "2025-01-01T00:00:00Z", "unknown schedule kind"},
      {"empty document", "{}", "2025-01-01T00:00:00Z", "unknown schedule kind"},
      {"manual", R"({"kind":"manual"})", "2025-01-01T00:00:00Z", "unknown schedule kind"},
      {"values compare exactly", R"({"kind":"Recurring","startAt":"2025-01-01T00:00:00Z"})", "2025-01-01T00:00:00Z",
       "unknown schedule kind"},
      {"recurring without startAt", R"({"kind":"recurring","rule":{"freq":"minute"}})", "2025-01-01T00:00:00Z",
       "recurring schedule missing startAt"},
      {"cron without startAt", R"({"kind":"recurring","mode":"cron","cron":"* * * * *"})", "2025-01-01T00:00:00Z",
       "recurring schedule missing startAt"},
      {"cron without expression", R"({"kind":"recurring","mode":"cron","startAt":"2025-01-01T00:00:00Z"})",
       "2025-01-01T00:00:00Z", "cron schedule missing cron string"},
      {"mode other than cron is structured",
       R"({"kind":"recurring","mode":"Cron","cron":"0 0 1 1 *","startAt":"2025-01-01T00:00:00Z",
           "rule":{"freq":"minute"}})",
       "2025-03-01T12:34:00Z", "2025-03-01T12:34:00Z"},
      {"unknown freq", Rule("2025-01-01T00:00:00Z", R"({"freq":"fortnight"})"), "2025-01-01T00:00:00Z",
       "unknown structured freq"},
      {"no rule at all", R"({"kind":"recurring","startAt":"2025-01-01T00:00:00Z"})", "2025-01-01T00:00:00Z",
       "unknown structured freq"},
      {"reference at endAt", Rule("2025-01-01T10:00:00Z", every15, R"(,"endAt":"2025-01-01T11:00:00Z")"),
       "2025-01-01T11:00:00Z", "no next run time"},
      {"endAt checked before the rule",
       Rule("2025-01-01T10:00:00Z", R"({"freq":"bogus"})", R"(,"endAt":"2025-01-01T11:00:00Z")"),
       "2025-01-01T12:00:00Z", "no next run time"},
      {"candidate exactly at endAt", Rule("2025-01-01T10:00:00Z", every15, R"(,"endAt":"2025-01-01T10:15:00Z")"),
       "2025-01-01T10:01:00Z", "2025-01-01T10:15:00Z"},
      {"candidate after endAt", Rule("2025-01-01T10:00:00Z", every15, R"(,"endAt":"2025-01-01T10:14:00Z")"),
       "2025-01-01T10:01:00Z", "no next run time"},
      {"endAt before startAt", Rule("2025-01-01T10:00:00Z", every15, R"(,"endAt":"2025-01-01T09:00:00Z")"),
       "2025-01-01T08:00:00Z", "no next run time"},
      {"far endAt is an ordinary end", Rule("2025-01-01T10:00:00Z", every15, R"(,"endAt":"9999-12-31T23:59:00Z")"),
       "2025-01-01T10:01:00Z", "2025-01-01T10:15:00Z"},
      {"startAt seconds are dropped", Rule("2025-01-01T10:00:59Z", every15), "2025-01-01T09:00:00Z",
       "2025-01-01T10:00:00Z"},
  });
}

// Decoding errors name the path of the field, such as rule.interval, and the type that was found.
// These texts are compared in full, so rewording a message in the decoder means changing the rows
// here.
TEST(NextRunTime, DecodingErrorsAndKeyMatching) {
  // Integers are judged by how they are written: 1e2 is a whole number but is refused like 1.5,
  // and 9223372036854775808 is one more than a 64-bit signed integer holds. When two keys differ
  // only in case, the position decides: "Kind":"manual" followed by "kind":"single" is a single
  // schedule. A null is treated as if the key were absent, unlike an empty text, which fails for
  // endAt.
  RunUtc({
      {"text expected", R"({"kind":1})", "2025-01-01T00:00:00Z", "decode schedule: kind: expected a text, got number"},
      {"instant not RFC 3339", R"({"kind":"recurring","startAt":"2025-01-01 10:00:00"})", "2025-01-01T00:00:00Z",
       "decode schedule: startAt: not an RFC 3339 time: \"2025-01-01 10:00:00\""},
      {"empty endAt", R"({"kind":"recurring","startAt":"2025-01-01T10:00:00Z","endAt":""})", "2025-01-01T00:00:00Z",
       "decode schedule: endAt: not an RFC 3339 time: \"\""},
      {"instant of the wrong type", R"({"startAt":5})", "2025-01-01T00:00:00Z",
       "decode schedule: startAt: expected an RFC 3339 time, got number"},
      {"fraction where an integer belongs", Rule("2025-01-01T00:00:00Z", R"({"freq":"minute","interval":1.5})"),
       "2025-01-01T00:00:00Z", "decode schedule: rule.interval: expected an integer, got number with a fraction"},
      {"exponent where an integer belongs", Rule("2025-01-01T00:00:00Z", R"({"freq":"minute","interval":1e2})"),
       "2025-01-01T00:00:00Z", "decode schedule: rule.interval: expected an integer, got number with a fraction"},
      {"integer out of range", Rule("2025-01-01T00:00:00Z", R"({"freq":"minute","interval":9223372036854775808})"),
       "2025-01-01T00:00:00Z", "decode schedule: rule.interval: integer out of range"},
      {"list expected", Rule("2025-01-01T00:00:00Z", R"({"freq":"week","weekdays":"1"})"), "2025-01-01T00:00:00Z",
       "decode schedule: rule.weekdays: expected a list of integers, got string"},
      {"list item of the wrong type", Rule("2025-01-01T00:00:00Z", R"({"freq":"month","days":[1,2.5]})"),
       "2025-01-01T00:00:00Z", "decode schedule: rule.days: expected an integer, got number with a fraction"},
      {"rule not an object", Rule("2025-01-01T00:00:00Z", "[]"), "2025-01-01T00:00:00Z",
       "decode schedule: rule: expected an object, got array"},
      {"document not an object", "[1]", "2025-01-01T00:00:00Z",
       "decode schedule: document: expected an object, got array"},
      {"keys without regard to case", R"({"KIND":"single","RunAt":"2025-01-01T10:00:00Z"})", "2025-01-01T00:00:00Z",
       "2025-01-01T10:00:00Z"},
      {"rule keys without regard to case",
       R"({"Kind":"recurring","STARTAT":"2025-01-01T10:00:00Z","Rule":{"FREQ":"minute","Interval":15}})",
       "2025-01-01T10:01:00Z", "2025-01-01T10:15:00Z"},
      {"later key in the document wins", R"({"Kind":"manual","kind":"single","runAt":"2025-01-01T10:00:00Z"})",
       "2025-01-01T00:00:00Z", "2025-01-01T10:00:00Z"},
      {"unknown keys and nulls ignored",
       R"({"kind":"single","runAt":"2025-01-01T10:00:00Z","color":{"deep":[1,2]},"mode":null,"endAt":null})",
       "2025-01-01T00:00:00Z", "2025-01-01T10:00:00Z"},
  });

  ScheduleEnv env{&base::SystemClock(), Zone::Utc()};
  auto broken = NextRunTime("{", At("2025-01-01T00:00:00Z"), env);
  // ASSERT ends the test here, because error() on the next line has a meaning only when the call
  // failed.
  ASSERT_FALSE(broken);
  // Only a fragment is compared, so the rest of the parser's wording, such as a position, is left
  // open.
  EXPECT_THAT(broken.error().message(), HasSubstr("parse error"));

  // The 70000 filler characters push the document past the limit of 65536 bytes. The filler sits
  // under an unknown key, which would otherwise be ignored, so without the size check the answer
  // would be the missing runAt.
  std::string huge = R"({"kind":"single","pad":")" + std::string(70000, 'x') + R"("})";
  EXPECT_EQ(Outcome(NextRunTime(huge, At("2025-01-01T00:00:00Z"), env)),
            "decode schedule: document larger than 65536 bytes");
}

// Both frequencies count whole steps from an anchor. For minutes the anchor is startAt itself; for
// hours it is startAt's hour with the minute mark put in, which may lie before startAt. Such an
// anchor still sets the phase but is not a run.
TEST(NextRunTime, EveryNMinutesAndHours) {
  // With startAt 10:07 and 15 minutes the runs are 10:07, 10:22, 10:37, so 10:31 leads to 10:37.
  // With startAt 10:30, 2 hours and mark 15 the anchor is 10:15, too early, and the first run is
  // 12:15. A minute mark is clamped into 0..59: 75 becomes 59 and -5 becomes 0. An interval below
  // 2 counts as 1, and one too large to add up ends the series instead of wrapping round.
  RunUtc({
      {"15 minutes, reference inside the series", Rule("2025-01-01T10:07:00Z", R"({"freq":"minute","interval":15})"),
       "2025-01-01T10:31:00Z", "2025-01-01T10:37:00Z"},
      {"15 minutes, reference before startAt", Rule("2025-01-01T10:07:00Z", R"({"freq":"minute","interval":15})"),
       "2025-01-01T09:00:00Z", "2025-01-01T10:07:00Z"},
      {"15 minutes, reference on a run", Rule("2025-01-01T10:07:00Z", R"({"freq":"minute","interval":15})"),
       "2025-01-01T10:37:30Z", "2025-01-01T10:37:00Z"},
      {"interval below 2 is every minute", Rule("2025-01-01T10:07:00Z", R"({"freq":"minute","interval":-3})"),
       "2025-01-01T10:31:20Z", "2025-01-01T10:31:00Z"},
      {"minutes across a month end", Rule("2025-01-31T23:00:00Z", R"({"freq":"minute","interval":90})"),
       "2025-02-01T00:00:00Z", "2025-02-01T00:30:00Z"},
      {"2 hours at :15, anchor before startAt",
       Rule("2025-01-01T10:30:00Z", R"({"freq":"hour","interval":2,"minuteMark":15})"), "2025-01-01T08:00:00Z",
       "2025-01-01T12:15:00Z"},
      {"2 hours, reference on a run", Rule("2025-01-01T10:30:00Z", R"({"freq":"hour","interval":2,"minuteMark":15})"),
       "2025-01-01T12:15:00Z", "2025-01-01T12:15:00Z"},
      {"2 hours, reference just after a run",
       Rule("2025-01-01T10:30:00Z", R"({"freq":"hour","interval":2,"minuteMark":15})"), "2025-01-01T12:16:00Z",
       "2025-01-01T14:15:00Z"},
      {"minute mark above 59", Rule("2025-01-01T10:00:00Z", R"({"freq":"hour","minuteMark":75})"),
       "2025-01-01T10:00:00Z", "2025-01-01T10:59:00Z"},
      {"minute mark below 0", Rule("2025-01-01T10:00:00Z", R"({"freq":"hour","minuteMark":-5})"),
       "2025-01-01T10:01:00Z", "2025-01-01T11:00:00Z"},
      {"hours across a month end", Rule("2025-01-31T22:00:00Z", R"({"freq":"hour","interval":3})"),
       "2025-02-01T00:30:00Z", "2025-02-01T01:00:00Z"},
      {"huge interval ends the series",
       Rule("2025-01-01T10:00:00Z", R"({"freq":"minute","interval":9223372036854775807})"), "2025-01-01T10:01:00Z",
       "no next run time"},
  });
}

// Day steps are calendar days counted from startAt's date, with the time of day put in afterwards.
// If that time has already passed on the first date, the series moves on by a whole interval, not
// by one day: startAt 1 January 10:00, every 2 days at 09:00, first runs on 3 January.
TEST(NextRunTime, EveryNDaysAndTimeOfDay) {
  // Takes the time text alone, so that the rows on odd spellings differ in nothing else. The
  // series starts at midnight on 1 January.
  auto daily_at = [](std::string_view time) {
    return Rule("2025-01-01T00:00:00Z", fmt::format(R"({{"freq":"day","time":"{}"}})", time));
  };
  // The time text is read leniently and does not fail. It needs five characters with a colon in
  // third place, else it means midnight: "7:30" and "09-30" both do. Within each half, digits
  // count up to the first other character, so "1a:30" is 01:30 and " 9:30" is 00:30. Values too
  // high are cut to 23 and 59. The rows asked at 00:01 prove midnight by getting the next day.
  RunUtc({
      {"2 days, anchor before startAt", Rule("2025-01-01T10:00:00Z", R"({"freq":"day","interval":2,"time":"09:00"})"),
       "2024-12-01T00:00:00Z", "2025-01-03T09:00:00Z"},
      {"daily across a month end", Rule("2025-01-01T00:00:00Z", R"({"freq":"day","time":"09:00"})"),
       "2025-01-31T10:00:00Z", "2025-02-01T09:00:00Z"},
      {"daily, reference on the run", Rule("2025-01-01T00:00:00Z", R"({"freq":"day","time":"09:00"})"),
       "2025-01-31T09:00:00Z", "2025-01-31T09:00:00Z"},
      {"3 days over a leap day", Rule("2024-02-27T00:00:00Z", R"({"freq":"day","interval":3,"time":"06:00"})"),
       "2024-02-28T07:00:00Z", "2024-03-01T06:00:00Z"},
      {"3 days in a common year", Rule("2025-02-27T00:00:00Z", R"({"freq":"day","interval":3,"time":"06:00"})"),
       "2025-02-28T07:00:00Z", "2025-03-02T06:00:00Z"},
      {"four characters are midnight", daily_at("7:30"), "2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z"},
      {"hour above 23", daily_at("24:00"), "2025-01-01T00:00:00Z", "2025-01-01T23:00:00Z"},
      {"minute above 59", daily_at("12:75"), "2025-01-01T00:00:00Z", "2025-01-01T12:59:00Z"},
      {"a letter ends the number", daily_at("1a:30"), "2025-01-01T00:00:00Z", "2025-01-01T01:30:00Z"},
      {"leading blank", daily_at(" 9:30"), "2025-01-01T00:00:00Z", "2025-01-01T00:30:00Z"},
      {"no colon third", daily_at("09-30"), "2025-01-01T00:01:00Z", "2025-01-02T00:00:00Z"},
      {"absent time", Rule("2025-01-01T00:00:00Z", R"({"freq":"day"})"), "2025-01-01T00:01:00Z",
       "2025-01-02T00:00:00Z"},
  });
}

// Weeks begin on Sunday, and weekdays are offsets from it, 0 being Sunday and 6 Saturday. With an
// interval above 1, the week that holds startAt is week zero, and only every n-th week from there
// is used.
TEST(NextRunTime, EveryNWeeks) {
  // `fields` must not be empty, because a comma stands before it in the rule.
  auto weekly = [](std::string_view start, std::string_view fields) {
    return Rule(start, fmt::format(R"({{"freq":"week","time":"09:00",{}}})", fields));
  };
  // 2025-01-01 is a Wednesday in the week of Sunday 2024-12-29. Its Monday, 30 December, lies
  // before startAt, so with interval 2 the next usable week is that of 12 January, and the run is
  // on Monday the 13th. Weekday 7 is taken as an offset too and lands on the Sunday after: 1 June
  // plus 7 days is 8 June. When the search finds nothing, the answer depends on endAt: with an end
  // it is an ordinary no next run, without one it is an error naming the search.
  RunUtc({
      {"Monday from a Sunday", weekly("2025-01-01T00:00:00Z", R"("weekdays":[1])"), "2025-06-01T12:00:00Z",
       "2025-06-02T09:00:00Z"},
      {"2 weeks count from the Sunday of startAt's week",
       weekly("2025-01-01T00:00:00Z", R"("interval":2,"weekdays":[1])"), "2025-01-01T00:00:00Z",
       "2025-01-13T09:00:00Z"},
      {"2 weeks, later in the series", weekly("2025-01-01T00:00:00Z", R"("interval":2,"weekdays":[1])"),
       "2025-01-14T00:00:00Z", "2025-01-27T09:00:00Z"},
      {"no weekdays means every day", weekly("2025-01-04T12:00:00Z", R"("weekdays":[])"), "2025-01-01T00:00:00Z",
       "2025-01-05T09:00:00Z"},
      {"weekdays sorted, duplicates harmless", weekly("2025-01-01T00:00:00Z", R"("weekdays":[6,0,6])"),
       "2025-01-03T10:00:00Z", "2025-01-04T09:00:00Z"},
      {"week across a year end", weekly("2024-01-01T00:00:00Z", R"("weekdays":[4])"), "2024-12-31T00:00:00Z",
       "2025-01-02T09:00:00Z"},
      {"a day past Saturday", weekly("2025-01-01T00:00:00Z", R"("weekdays":[7])"), "2025-06-01T00:00:00Z",
       "2025-06-08T09:00:00Z"},
      {"only days before Sunday", weekly("2025-01-01T00:00:00Z", R"("weekdays":[-1])"), "2025-06-01T00:00:00Z",
       "no candidate found (week)"},
      {"only days before Sunday, with an end",
       Rule("2025-01-01T00:00:00Z", R"({"freq":"week","time":"09:00","weekdays":[-1]})",
            R"(,"endAt":"2026-01-01T00:00:00Z")"),
       "2025-06-01T00:00:00Z", "no next run time"},
  });
}

// A month that lacks the wanted day is skipped, not shortened; the yearly rule in the Yearly test
// does the opposite and clamps the day. The months are counted from startAt's month, so the
// interval keeps its phase across a year end.
TEST(NextRunTime, MonthlyByDate) {
  auto monthly = [](std::string_view start, std::string_view fields) {
    return Rule(start, fmt::format(R"({{"freq":"month","time":"09:00",{}}})", fields));
  };
  // Shared by the rows that walk a whole year: each reference lies just after a run on the 31st,
  // and the next answer must jump over a short month or into January.
  const std::string day31 = monthly("2025-01-01T00:00:00Z", R"("days":[31])");
  // `days` goes before `day`, which is read only when the list is empty; a `day` of 0 then counts
  // as not given. Inside the list, 0 and 40 are merely days that fit no month: [0,15] still runs
  // on the 15th, while [40] alone exhausts the search. For the phase, startAt in November 2024
  // with interval 3 allows November, February, May, so a January reference leads to 5 February.
  RunUtc({
      {"31st skips February", day31, "2025-01-31T10:00:00Z", "2025-03-31T09:00:00Z"},
      {"31st skips April", day31, "2025-03-31T10:00:00Z", "2025-05-31T09:00:00Z"},
      {"31st skips June", day31, "2025-05-31T10:00:00Z", "2025-07-31T09:00:00Z"},
      {"31st skips September", day31, "2025-08-31T10:00:00Z", "2025-10-31T09:00:00Z"},
      {"31st skips November", day31, "2025-10-31T10:00:00Z", "2025-12-31T09:00:00Z"},
      {"31st across a year end", day31, "2025-12-31T10:00:00Z", "2026-01-31T09:00:00Z"},
      {"single day when the list is empty", monthly("2025-01-01T00:00:00Z", R"("days":[],"day":15)"),
       "2025-01-16T00:00:00Z", "2025-02-15T09:00:00Z"},
      {"days sorted", monthly("2025-01-01T00:00:00Z", R"("days":[31,1])"), "2025-02-10T00:00:00Z",
       "2025-03-01T09:00:00Z"},
      {"2 months keep startAt's phase", monthly("2025-01-15T00:00:00Z", R"("interval":2,"days":[1])"),
       "2025-02-10T00:00:00Z", "2025-03-01T09:00:00Z"},
      {"3 months across a year end", monthly("2024-11-20T00:00:00Z", R"("interval":3,"days":[5])"),
       "2025-01-10T00:00:00Z", "2025-02-05T09:00:00Z"},
      {"29th in a leap February", monthly("2024-01-01T00:00:00Z", R"("days":[29])"), "2024-02-01T00:00:00Z",
       "2024-02-29T09:00:00Z"},
      {"29th skips a common February", monthly("2025-01-01T00:00:00Z", R"("days":[29])"), "2025-02-01T00:00:00Z",
       "2025-03-29T09:00:00Z"},
      {"day 0 is no day of the month", monthly("2025-01-01T00:00:00Z", R"("days":[0,15])"), "2025-01-20T00:00:00Z",
       "2025-02-15T09:00:00Z"},
      {"no day ever fits", monthly("2025-01-01T00:00:00Z", R"("days":[40])"), "2025-01-01T00:00:00Z",
       "no candidate found (month date)"},
      {"days required", monthly("2025-01-01T00:00:00Z", R"("days":[],"day":0)"), "2025-01-01T00:00:00Z",
       "monthly date mode requires days"},
      {"candidate after endAt",
       Rule("2025-01-01T00:00:00Z", R"({"freq":"month","days":[31],"time":"09:00"})",
            R"(,"endAt":"2025-05-15T00:00:00Z")"),
       "2025-04-01T00:00:00Z", "no next run time"},
  });
}

// The ordinal picks the n-th, the last or the next to last of the matching days in a month. The
// matching days are one weekday by number or a class of days by text: "day", "weekday" or
// "weekend". A month without such a day is passed over.
TEST(NextRunTime, MonthlyByOrdinal) {
  // `fields` goes inside the rule and `extra` outside it, next to startAt, so endAt has to come
  // through `extra`.
  auto ordinal = [](std::string_view fields, std::string_view extra = "") {
    return Rule("2025-01-01T00:00:00Z", fmt::format(R"({{"freq":"month","mode":"ordinal","time":"09:00",{}}})", fields),
                extra);
  };
  // February, March and April 2025 have four Fridays each, so a fifth one is first found on 30
  // May. The last working day of August 2025 is Friday the 29th, since the 30th and 31st are a
  // weekend. A weekday of 1.7 is cut to 1, the second Monday of June being the 9th. The text
  // "Monday" is none of the known classes and matches nothing, just like an absent weekday, and
  // this surfaces as a failed search, not as a decoding error.
  RunUtc({
      {"fifth Friday moves to the next month that has one", ordinal(R"("ordinal":"fifth","weekday":5)"),
       "2025-02-01T00:00:00Z", "2025-05-30T09:00:00Z"},
      {"first weekend day of a month starting on Sunday", ordinal(R"("ordinal":"first","weekday":"weekend")"),
       "2025-05-05T00:00:00Z", "2025-06-01T09:00:00Z"},
      {"last working day", ordinal(R"("ordinal":"last","weekday":"weekday")"), "2025-08-01T00:00:00Z",
       "2025-08-29T09:00:00Z"},
      {"next to last day of a leap February",
       Rule("2024-01-01T00:00:00Z",
            R"({"freq":"month","mode":"ordinal","time":"09:00","ordinal":"next_to_last","weekday":"day"})"),
       "2024-02-01T00:00:00Z", "2024-02-28T09:00:00Z"},
      {"fraction of a weekday is cut", ordinal(R"("ordinal":"second","weekday":1.7)"), "2025-06-01T00:00:00Z",
       "2025-06-09T09:00:00Z"},
      {"last Sunday on the month's last day", ordinal(R"("ordinal":"last","weekday":0)"), "2025-08-01T00:00:00Z",
       "2025-08-31T09:00:00Z"},
      {"2 months keep the phase", ordinal(R"("interval":2,"ordinal":"first","weekday":1)"), "2025-02-01T00:00:00Z",
       "2025-03-03T09:00:00Z"},
      {"absent weekday", ordinal(R"("ordinal":"first")"), "2025-01-01T00:00:00Z", "no candidate found (month ordinal)"},
      {"absent weekday with an end", ordinal(R"("ordinal":"first")", R"(,"endAt":"2025-06-01T00:00:00Z")"),
       "2025-01-01T00:00:00Z", "no next run time"},
      {"weekday by name", ordinal(R"("ordinal":"first","weekday":"Monday")"), "2025-01-01T00:00:00Z",
       "no candidate found (month ordinal)"},
      {"unknown ordinal", ordinal(R"("ordinal":"sixth","weekday":1)"), "2025-01-01T00:00:00Z",
       "no candidate found (month ordinal)"},
  });
}

// Here months and day are clamped instead of skipped, so a date rule with at least one month has a
// run in each year of its interval. Years are counted from startAt's year: 2024 with interval 2
// gives 2026 when asked in 2025.
TEST(NextRunTime, Yearly) {
  auto yearly = [](std::string_view start, std::string_view fields, std::string_view extra = "") {
    return Rule(start, fmt::format(R"({{"freq":"year","time":"09:00",{}}})", fields), extra);
  };
  // Day 29 in February gives the 28th in 2025 and the 29th in 2024; day 40 in April gives the
  // 30th, and -4 gives the 1st. In the list, month 0 becomes 1 and 13 becomes 12, but the single
  // `month` of 0 beside an empty list means that no month was given and is an error. Ordinal mode
  // does not clamp: February 2025 has no fifth Monday, so the listed March supplies the 31st.
  RunUtc({
      {"29 February in a common year", yearly("2024-01-01T00:00:00Z", R"("months":[2],"day":29)"),
       "2025-01-01T00:00:00Z", "2025-02-28T09:00:00Z"},
      {"29 February in a leap year", yearly("2024-01-01T00:00:00Z", R"("month":2,"day":29)"), "2024-01-01T00:00:00Z",
       "2024-02-29T09:00:00Z"},
      {"2 years keep startAt's phase", yearly("2024-01-01T00:00:00Z", R"("interval":2,"months":[6],"day":1)"),
       "2025-01-01T00:00:00Z", "2026-06-01T09:00:00Z"},
      {"months sorted", yearly("2025-01-01T00:00:00Z", R"("months":[12,3],"day":15)"), "2025-04-01T00:00:00Z",
       "2025-12-15T09:00:00Z"},
      {"months sorted, into the next year", yearly("2025-01-01T00:00:00Z", R"("months":[12,3],"day":15)"),
       "2025-12-16T00:00:00Z", "2026-03-15T09:00:00Z"},
      {"month clamped into 1..12", yearly("2025-01-01T00:00:00Z", R"("months":[0],"day":1)"), "2025-02-01T00:00:00Z",
       "2026-01-01T09:00:00Z"},
      {"day below 1 becomes 1", yearly("2025-01-01T00:00:00Z", R"("months":[13],"day":-4)"), "2025-02-01T00:00:00Z",
       "2025-12-01T09:00:00Z"},
      {"day past the month's end", yearly("2025-01-01T00:00:00Z", R"("months":[4],"day":40)"), "2025-02-01T00:00:00Z",
       "2025-04-30T09:00:00Z"},
      {"months required", yearly("2025-01-01T00:00:00Z", R"("months":[],"month":0,"day":1)"), "2025-01-01T00:00:00Z",
       "yearly date mode requires months"},
      {"next year after endAt",
       yearly("2025-01-01T00:00:00Z", R"("months":[6],"day":1)", R"(,"endAt":"2025-12-31T00:00:00Z")"),
       "2025-07-01T00:00:00Z", "no next run time"},
      {"last Monday of May",
       yearly("2025-01-01T00:00:00Z", R"("mode":"ordinal","months":[5],"ordinal":"last","weekday":1)"),
       "2025-01-01T00:00:00Z", "2025-05-26T09:00:00Z"},
      {"month without a fifth Monday is passed over",
       yearly("2025-01-01T00:00:00Z", R"("mode":"ordinal","months":[2,3],"ordinal":"fifth","weekday":1)"),
       "2025-01-01T00:00:00Z", "2025-03-31T09:00:00Z"},
      {"ordinal months required", yearly("2025-01-01T00:00:00Z", R"("mode":"ordinal","ordinal":"first","weekday":1)"),
       "2025-01-01T00:00:00Z", "yearly ordinal mode requires months"},
      {"ordinal never found", yearly("2025-01-01T00:00:00Z", R"("mode":"ordinal","months":[1],"ordinal":"first")"),
       "2025-01-01T00:00:00Z", "no candidate found (year ordinal)"},
  });
}

TEST(NextRunTime, CronInTheReferenceZoneOrItsPrefixZone) {
  // Asked at 01:00 UTC it is already 10:00 in Tokyo, so 09:00 there is next due on 2 January. An
  // expression that never matches ends as no next run, where a structured rule without endAt
  // reports a failed search. Parse errors keep their own "cron:" beginning and get no decoding
  // prefix.
  RunUtc({
      {"steps, reference on an activation", Cron("2025-01-01T00:00:00Z", "*/15 * * * *"), "2025-01-01T10:15:30Z",
       "2025-01-01T10:15:00Z"},
      {"steps", Cron("2025-01-01T00:00:00Z", "*/15 * * * *"), "2025-01-01T10:16:00Z", "2025-01-01T10:30:00Z"},
      {"not before startAt", Cron("2025-06-01T10:07:00Z", "*/15 * * * *"), "2025-01-01T00:00:00Z",
       "2025-06-01T10:15:00Z"},
      {"never matching", Cron("2025-01-01T00:00:00Z", "0 0 30 2 *"), "2025-01-01T00:00:00Z", "no next run time"},
      {"zone prefix", Cron("2025-01-01T00:00:00Z", "TZ=Asia/Tokyo 0 9 * * *"), "2025-01-01T01:00:00Z",
       "2025-01-02T09:00:00+09:00"},
      {"parse error passes through", Cron("2025-01-01T00:00:00Z", "0 0 * *"), "2025-01-01T00:00:00Z",
       "cron: expected exactly 5 fields, found 4: \"0 0 * *\""},
      {"activation after endAt",
       R"({"kind":"recurring","mode":"cron","cron":"0 12 * * *","startAt":"2025-01-01T00:00:00Z","endAt":"2025-01-01T11:00:00Z"})",
       "2025-01-01T00:00:00Z", "no next run time"},
  });

  // Without a prefix the expression reads the reference's own zone.
  ScheduleEnv env{&base::SystemClock(), Berlin()};
  // The reference is 08:00 in Berlin, so 09:00 Berlin time is an hour away. Had the Z of startAt
  // chosen the zone, the run would be 09:00 UTC, which is 10:00 in Berlin.
  EXPECT_EQ(Outcome(NextRunTime(Cron("2025-01-01T00:00:00Z", "0 9 * * *"), At("2025-01-10T07:00:00Z", Berlin()), env)),
            "2025-01-10T09:00:00+01:00");
}

// Asks one document about one instant in two ways and gets two different runs, 09:00 UTC and 09:00
// in Berlin, an hour apart. The zone of the reference is thus part of the question, and a caller
// that converts it changes the answer.
TEST(NextRunTime, ReferenceZoneDecidesWallClockFields) {
  // Set to the same instant as the explicit reference, so that the two answers can differ only
  // through the zone.
  base::FakeClock clock(At("2025-01-10T07:00:00Z").time);
  ScheduleEnv env{&clock, Berlin()};
  const std::string daily = Rule("2025-01-01T00:00:00Z", R"({"freq":"day","time":"09:00"})");
  // The loop asks in UTC; a caller without a reference gets the local zone.
  EXPECT_EQ(Outcome(NextRunTime(daily, At("2025-01-10T07:00:00Z"), env)), "2025-01-10T09:00:00Z");
  // With no reference, the clock's 07:00 UTC is taken in env.local and becomes 08:00 in Berlin,
  // before that day's run.
  EXPECT_EQ(Outcome(NextRunTime(daily, std::nullopt, env)), "2025-01-10T09:00:00+01:00");
}

// An offset in the text cannot name a zone, so it is compared with the local zone's offset at that
// very instant. Berlin has +01:00 in January and +02:00 in July: +01:00 therefore means Berlin in
// the one and a plain fixed offset in the other.
TEST(NextRunTime, OffsetOfAnInstantPicksItsZone) {
  struct {
    const char* run_at;
    Zone local;
    std::string zone;
  } cases[] = {
      {"2025-01-15T09:00:00Z", Berlin(), "UTC"},
      {"2025-01-15T09:00:00+01:00", Berlin(), "Europe/Berlin"},
      {"2025-07-15T09:00:00+02:00", Berlin(), "Europe/Berlin"},
      {"2025-07-15T09:00:00+01:00", Berlin(), "+01:00"},
      {"2025-07-15T09:00:00-04:00", NewYork(), "America/New_York"},
      {"2025-01-15T09:00:00-04:00", NewYork(), "-04:00"},
  };
  // The environment is built anew for each row, since the local zone is what the offset is matched
  // against.
  for (const auto& c : cases) {
    ScheduleEnv env{&base::SystemClock(), c.local};
    auto got =
        NextRunTime(fmt::format(R"({{"kind":"single","runAt":"{}"}})", c.run_at), At("2025-01-01T00:00:00Z"), env);
    // The zone is read through the result on the next line, which needs a run to be there.
    ASSERT_TRUE(got) << c.run_at;
    // Compares the zone's name, because the printed time shows only an offset and could not tell
    // Europe/Berlin from a fixed +01:00.
    EXPECT_EQ(got->zone.Name(), c.zone) << c.run_at;
  }
}

// Wall-clock rules in zones with daylight saving: a skipped time runs once
// at the first minute after the gap, a repeated time runs once, and calendar
// steps keep the time of day across the change.
TEST(NextRunTime, DaylightSavingInLocalZones) {
  // Unlike Case, each row brings its own zone, used both as the local zone of the environment and
  // as the zone of the reference.
  struct DstCase {
    std::string name;
    Zone local;
    std::string doc;
    std::string ref;  // UTC instant, asked in the local zone
    std::string want;
  };
  const Zone berlin = Berlin();
  const Zone new_york = NewYork();
  // `start` is written with the zone's winter offset, which matches the local zone in January, so
  // startAt takes the full zone with its changes and not a fixed offset.
  auto daily = [](std::string_view start, std::string_view time, int interval = 1) {
    return Rule(start, fmt::format(R"({{"freq":"day","interval":{},"time":"{}"}})", interval, time));
  };
  // 02:30 is skipped in Berlin on 30 March 2025, when 02:00 becomes 03:00, and comes twice on 26
  // October. In New York the skipped hour also begins at 02:00, but the repeated one begins at
  // 01:00, hence the separate 01:30 rule.
  const std::string berlin_0230 = daily("2025-01-01T00:00:00+01:00", "02:30");
  const std::string ny_0230 = daily("2025-01-01T00:00:00-05:00", "02:30");
  const std::string ny_0130 = daily("2025-01-01T00:00:00-05:00", "01:30");
  // On 26 October Berlin's first 02:30 is 00:30 UTC and its second 01:30 UTC. A reference of 00:31
  // UTC is past the first, and the second is no run, so the answer is the 27th. Hourly rules
  // differ: they go by elapsed hours, so New York's 01:30 runs at 05:30 UTC and again at 06:30 UTC
  // on 2 November. The row every 2 days from 1 March reaches 31 March and then 2 April, the change
  // costing no day.
  const DstCase cases[] = {
      {"Berlin: skipped 02:30 runs at 03:00", berlin, berlin_0230, "2025-03-29T23:00:00Z", "2025-03-30T03:00:00+02:00"},
      {"Berlin: skipped time runs once", berlin, berlin_0230, "2025-03-30T01:01:00Z", "2025-03-31T02:30:00+02:00"},
      {"Berlin: repeated 02:30 runs at its first occurrence", berlin, berlin_0230, "2025-10-25T23:00:00Z",
       "2025-10-26T02:30:00+02:00"},
      {"Berlin: repeated time runs once", berlin, berlin_0230, "2025-10-26T00:31:00Z", "2025-10-27T02:30:00+01:00"},
      {"Berlin: second pass of the repeated hour", berlin, berlin_0230, "2025-10-26T01:10:00Z",
       "2025-10-27T02:30:00+01:00"},
      {"Berlin: daily 09:00 keeps its hour over the change", berlin, daily("2025-01-01T00:00:00+01:00", "09:00"),
       "2025-03-29T09:00:00Z", "2025-03-30T09:00:00+02:00"},
      {"Berlin: every 2 days keeps its phase over the change", berlin, daily("2025-03-01T00:00:00+01:00", "09:00", 2),
       "2025-04-01T08:00:00Z", "2025-04-02T09:00:00+02:00"},
      {"Berlin: weekly Sunday on the change day", berlin,
       Rule("2025-01-01T00:00:00+01:00", R"({"freq":"week","weekdays":[0],"time":"09:00"})"), "2025-03-29T23:30:00Z",
       "2025-03-30T09:00:00+02:00"},
      {"Berlin: week after the change", berlin,
       Rule("2025-01-01T00:00:00+01:00", R"({"freq":"week","interval":2,"weekdays":[0],"time":"09:00"})"),
       "2025-04-05T23:00:00Z", "2025-04-06T09:00:00+02:00"},
      {"Berlin: monthly ordinal on the change day", berlin,
       Rule("2025-01-01T00:00:00+01:00",
            R"({"freq":"month","mode":"ordinal","ordinal":"last","weekday":0,"time":"02:15"})"),
       "2025-03-01T00:00:00Z", "2025-03-30T03:00:00+02:00"},
      {"New York: skipped 02:30 runs at 03:00", new_york, ny_0230, "2025-03-09T05:00:00Z", "2025-03-09T03:00:00-04:00"},
      {"New York: skipped time runs once", new_york, ny_0230, "2025-03-09T07:01:00Z", "2025-03-10T02:30:00-04:00"},
      {"New York: repeated 01:30 runs at its first occurrence", new_york, ny_0130, "2025-11-02T04:00:00Z",
       "2025-11-02T01:30:00-04:00"},
      {"New York: repeated time runs once", new_york, ny_0130, "2025-11-02T05:31:00Z", "2025-11-03T01:30:00-05:00"},
      {"New York: second pass of the repeated hour", new_york, ny_0130, "2025-11-02T06:10:00Z",
       "2025-11-03T01:30:00-05:00"},
      {"New York: hourly runs in both passes of the repeated hour", new_york,
       Rule("2025-01-01T00:00:00-05:00", R"({"freq":"hour","minuteMark":30})"), "2025-11-02T05:40:00Z",
       "2025-11-02T01:30:00-05:00"},
      {"New York: hourly after the repeated hour", new_york,
       Rule("2025-01-01T00:00:00-05:00", R"({"freq":"hour","minuteMark":30})"), "2025-11-02T06:40:00Z",
       "2025-11-02T02:30:00-05:00"},
      {"New York: yearly on the change day", new_york,
       Rule("2025-01-01T00:00:00-05:00", R"({"freq":"year","months":[3],"day":9,"time":"02:00"})"),
       "2025-01-01T05:00:00Z", "2025-03-09T03:00:00-04:00"},
  };
  for (const auto& c : cases) {
    ScheduleEnv env{&base::SystemClock(), c.local};
    EXPECT_EQ(Outcome(NextRunTime(c.doc, At(c.ref, c.local), env)), c.want) << c.name;
  }
}

// Every-N-days and every-N-weeks rules keep their phase on calendar dates:
// startAt's date in its own zone against the run's date in the reference's
// zone. The loop asks in UTC, so a startAt with another offset must not
// shift the series by a day or a week; asked in startAt's own zone the same
// series keeps its wall-clock time.
TEST(NextRunTime, DayAndWeekPhaseAcrossZones) {
  // A row describes a short series instead of one answer, because a lost phase may show only in
  // the second or third run.
  struct SeriesCase {
    std::string name;
    std::string doc;
    std::string from;   // the first reference, RFC 3339
    std::optional<std::chrono::seconds> zone;  // the fixed offset asked in; UTC when absent
    std::string want;   // the first three runs
  };
  // Here `extra` goes inside the rule object, unlike the `extra` of Rule, which is why the weekday
  // list can be passed through it with a leading comma.
  auto every = [](std::string_view start, std::string_view freq, int interval, std::string_view time,
                  std::string_view extra = "") {
    return Rule(start, fmt::format(R"({{"freq":"{}","interval":{},"time":"{}"{}}})", freq, interval, time, extra));
  };
  const std::string mondays = R"(,"weekdays":[1])";
  const std::chrono::seconds minus5 = -std::chrono::hours{5};
  const std::chrono::seconds plus13 = std::chrono::hours{13};
  // At +13:00 startAt is 1 January, but in UTC it is still 31 December, 11:00. Counting from the
  // UTC date would put a two-day series on 2 and 4 January; counting from startAt's own date keeps
  // 1, 3 and 5. In the row of 3 days from -05:00, 02:00 UTC on 1 January comes before startAt at
  // 05:00 UTC, so the first run is on the 4th.
  const SeriesCase cases[] = {
      {"2 days from -05:00", every("2025-01-01T00:00:00-05:00", "day", 2, "09:00"), "2025-01-01T05:00:00Z", {},
       "2025-01-01T09:00:00-05:00, 2025-01-03T09:00:00Z, 2025-01-05T09:00:00Z"},
      {"2 days from +05:30", every("2025-01-01T00:00:00+05:30", "day", 2, "09:00"), "2024-12-31T18:30:00Z", {},
       "2025-01-01T09:00:00Z, 2025-01-03T09:00:00Z, 2025-01-05T09:00:00Z"},
      {"2 days from +13:00", every("2025-01-01T00:00:00+13:00", "day", 2, "09:00"), "2024-12-31T11:00:00Z", {},
       "2025-01-01T09:00:00Z, 2025-01-03T09:00:00Z, 2025-01-05T09:00:00Z"},
      {"2 days from UTC", every("2025-01-01T00:00:00Z", "day", 2, "09:00"), "2025-01-01T00:00:00Z", {},
       "2025-01-01T09:00:00Z, 2025-01-03T09:00:00Z, 2025-01-05T09:00:00Z"},
      {"3 days from -05:00, the first UTC date before startAt", every("2025-01-01T00:00:00-05:00", "day", 3, "02:00"),
       "2025-01-01T05:00:00Z", {}, "2025-01-04T02:00:00Z, 2025-01-07T02:00:00Z, 2025-01-10T02:00:00Z"},
      {"2 days from -05:00, asked at -05:00", every("2025-01-01T00:00:00-05:00", "day", 2, "09:00"),
       "2025-01-01T05:00:00Z", minus5,
       "2025-01-01T09:00:00-05:00, 2025-01-03T09:00:00-05:00, 2025-01-05T09:00:00-05:00"},
      {"2 days from +13:00, asked at +13:00", every("2025-01-01T00:00:00+13:00", "day", 2, "09:00"),
       "2024-12-31T11:00:00Z", plus13,
       "2025-01-01T09:00:00+13:00, 2025-01-03T09:00:00+13:00, 2025-01-05T09:00:00+13:00"},
      {"2 weeks from -05:00", every("2025-01-01T00:00:00-05:00", "week", 2, "09:00", mondays), "2025-01-01T05:00:00Z",
       {}, "2025-01-13T09:00:00Z, 2025-01-27T09:00:00Z, 2025-02-10T09:00:00Z"},
      {"2 weeks from +05:30", every("2025-01-01T00:00:00+05:30", "week", 2, "09:00", mondays), "2024-12-31T18:30:00Z",
       {}, "2025-01-13T09:00:00Z, 2025-01-27T09:00:00Z, 2025-02-10T09:00:00Z"},
      {"2 weeks from +13:00", every("2025-01-01T00:00:00+13:00", "week", 2, "09:00", mondays), "2024-12-31T11:00:00Z",
       {}, "2025-01-13T09:00:00Z, 2025-01-27T09:00:00Z, 2025-02-10T09:00:00Z"},
      {"2 weeks from UTC", every("2025-01-01T00:00:00Z", "week", 2, "09:00", mondays), "2025-01-01T00:00:00Z", {},
       "2025-01-13T09:00:00Z, 2025-01-27T09:00:00Z, 2025-02-10T09:00:00Z"},
      // Sunday at +13:00 is still Saturday in UTC: that UTC week lies before
      // startAt's week, and startAt's own week is on the phase.
      {"2 weeks from a Sunday at +13:00", every("2025-01-05T00:00:00+13:00", "week", 2, "09:00", mondays),
       "2025-01-04T11:00:00Z", {}, "2025-01-06T09:00:00Z, 2025-01-20T09:00:00Z, 2025-02-03T09:00:00Z"},
      {"2 weeks from -05:00, asked at -05:00", every("2025-01-01T00:00:00-05:00", "week", 2, "09:00", mondays),
       "2025-01-01T05:00:00Z", minus5,
       "2025-01-13T09:00:00-05:00, 2025-01-27T09:00:00-05:00, 2025-02-10T09:00:00-05:00"},
  };
  base::FakeClock clock(base::Time{});
  // The local zone is UTC, so the other offsets in startAt match nothing and stay fixed offsets.
  ScheduleEnv env{&clock, Zone::Utc()};
  for (const auto& c : cases) {
    Zone zone = c.zone ? Zone::Fixed(*c.zone) : Zone::Utc();
    std::string got;
    ZonedTime ref = At(c.from, zone);
    // Walks the series as a caller would, each answer giving the next question. Three runs show
    // two gaps, enough to see that the step stays the same.
    for (int i = 0; i < 3; ++i) {
      auto next = NextRunTime(c.doc, ref, env);
      if (!got.empty()) got += ", ";
      got += Outcome(next);
      // The error text is already in `got`, so the comparison below shows where the series broke
      // off; going on would read a run that is not there.
      if (!next) break;
      // A run is still due at its own minute, so asking again without the added minute would
      // return the same run. The reference goes back to the row's zone, not to next->zone, because
      // a run may come back in the zone of startAt while the caller keeps asking in its own.
      ref = ZonedTime{next->time + std::chrono::minutes{1}, zone};
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A startAt written with the local offset puts the first run in the local
// zone even though the loop asks in UTC.
TEST(NextRunTime, FutureLocalStartAtDrivesTheFirstRun) {
  ScheduleEnv env{&base::SystemClock(), Berlin()};
  // At this instant Berlin still has +01:00, so startAt takes the Berlin zone although the clocks
  // change two hours later. The skipped 02:30 therefore becomes 03:00+02:00, which is 01:00 UTC;
  // read in UTC, the same rule would give 02:30 UTC.
  const std::string doc = Rule("2025-03-30T00:00:00+01:00", R"({"freq":"day","time":"02:30"})");
  EXPECT_EQ(Outcome(NextRunTime(doc, At("2025-03-01T00:00:00Z"), env)), "2025-03-30T03:00:00+02:00");
}

// Hostile documents end quickly with some answer and never crash.
TEST(NextRunTime, HostileDocumentsStayBounded) {
  std::string many_days = "[";
  for (int i = -5000; i < 5000; ++i) many_days += std::to_string(i * 7919) + ",";
  // The final 1 closes the list after the loop's last comma, which JSON would not accept before a
  // bracket.
  many_days += "1]";
  // 9223372036854775807 is the largest 64-bit signed integer, so a plain sum or product with it
  // overflows, which is undefined for signed integers in C++. The startAt in year 0 lies about 150
  // million steps of 7 minutes before the reference, too many to walk one by one. The last
  // document names the 31st in months that never have one.
  const std::string docs[] = {
      Rule("2025-01-01T00:00:00Z", R"({"freq":"week","interval":9223372036854775807,"weekdays":[1]})"),
      Rule("2025-01-01T00:00:00Z", R"({"freq":"week","weekdays":[9223372036854775807,-9223372036854775807]})"),
      Rule("2025-01-01T00:00:00Z", R"({"freq":"day","interval":9223372036854775807,"time":"09:00"})"),
      Rule("2025-01-01T00:00:00Z",
           R"({"freq":"hour","interval":9223372036854775807,"minuteMark":-9223372036854775807})"),
      Rule("2025-01-01T00:00:00Z", R"({"freq":"month","interval":9223372036854775807,"days":[31]})"),
      Rule("2025-01-01T00:00:00Z",
           R"({"freq":"month","mode":"ordinal","interval":9223372036854775807,"ordinal":"first","weekday":1e300})"),
      Rule("2025-01-01T00:00:00Z", R"({"freq":"year","interval":9223372036854775807,"months":[2],"day":29})"),
      Rule("2025-01-01T00:00:00Z",
           R"({"freq":"year","mode":"ordinal","interval":1000,"months":[2],"ordinal":"fifth","weekday":6})"),
      Rule("0000-01-01T00:00:00Z", R"({"freq":"minute","interval":7})"),
      Rule("2025-01-01T00:00:00Z", fmt::format(R"({{"freq":"week","weekdays":{}}})", many_days)),
      Rule("2025-01-01T00:00:00Z", fmt::format(R"({{"freq":"month","days":{}}})", many_days)),
      Rule("2025-01-01T00:00:00Z", fmt::format(R"({{"freq":"year","months":{},"day":-99}})", many_days)),
      Cron("2025-01-01T00:00:00Z", "0 0 31 2,4,6,9,11 *"),
  };
  ScheduleEnv env{&base::SystemClock(), Berlin()};
  for (const auto& doc : docs) {
    // The exact answer is left open, so a run and an error are both accepted here.
    auto got = NextRunTime(doc, At("2025-06-01T00:00:00Z"), env);
    if (got) {
      // If there is a run, it must not lie before the reference; a wrapped sum would tend to show
      // up that way. Only the first 200 characters of the document are printed, as some of them
      // are very long.
      EXPECT_GE(got->time, At("2025-06-01T00:00:00Z").time) << doc.substr(0, 200);
    }
  }
}

}  // namespace
}  // namespace orvalis::scheduler
