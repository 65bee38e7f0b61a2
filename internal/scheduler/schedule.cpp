/*
 * Decodes a JSON schedule document and works out the earliest minute, not before a reference
 * instant, at which it runs. NextRunTime decodes the text, floors its instants to minutes, and
 * answers a single schedule directly. For a recurring one it first raises the reference to the
 * start, then searches either through the cron expression or through the structured rule chosen by
 * `freq`. The structured searches share one Eval, which must be filled in before they are called.
 * They pass their result through Accept, which applies the end of the schedule and the last
 * instant that can be reported.
 */
#include "internal/scheduler/schedule.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>

#include <fmt/core.h>

#include "internal/scheduler/cron.h"

namespace orvalis::scheduler {

namespace {

using namespace std::chrono;
using base::Fail;
using base::OrderedJson;
using base::Result;
using base::Status;

constexpr std::size_t kMaxDocumentBytes = 64 * 1024;

// Larger intervals behave like these (every later run lies past the last
// representable instant), and keep the calendar arithmetic in range.
constexpr std::int64_t kMaxInterval = 1'000'000'000'000;
// Weekday offsets past this many days are as unreachable as any larger one.
constexpr std::int64_t kMaxDayOffset = 1'000'000;

// The last minute base::Time can hold; a run after it cannot be reported.
const sys_seconds kLatest = floor<minutes>(floor<seconds>(base::Time::max()));
// Calendar walks past this year can only find runs after kLatest; it keeps
// the civil arithmetic far inside what the calendar types hold.
constexpr int kCivilLimitYear = 30000;
// PastHorizon compares strictly, so this day itself still counts as reachable.
const local_days kCivilLimitDay = local_days{year{kCivilLimitYear} / 1 / 1};

// ---------------------------------------------------------------------------
// Instants of the document

bool ReadDigits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // ParseInstant relies on this bounds test, as it reads the year before it has checked the length
  // of the text.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  // Written after the loop so that a failed read leaves `out` untouched.
  out = v;
  return true;
}

// RFC 3339 with optional fraction (dropped: schedules work in minutes).
std::optional<ScheduleInstant> ParseInstant(std::string_view s, const Zone& local) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The shortest accepted form, "2024-01-01T00:00:00Z", has 20 characters. The size test must stay
  // ahead of the indexing, because the short-circuit is what keeps s[4] to s[16] inside the text.
  if (!ReadDigits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !ReadDigits(s, 5, 2, mo) || s[7] != '-' ||
      !ReadDigits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !ReadDigits(s, 11, 2, h) || s[13] != ':' ||
      !ReadDigits(s, 14, 2, mi) || s[16] != ':' || !ReadDigits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    // A point needs at least one digit after it, so "00:00:00.Z" is refused.
    if (pos == start) return std::nullopt;
  }
  // Empty stands for "Z". A written "+00:00" is kept apart as an offset of zero, so it can still
  // resolve to the local zone below.
  std::optional<seconds> offset;
  // Both zone forms must end exactly at the end of the text, which refuses trailing characters.
  if (pos + 1 == s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    offset.reset();
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh = 0, om = 0;
    if (!ReadDigits(s, pos + 1, 2, oh) || !ReadDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    // The sign covers hours and minutes together: "-05:30" gives -(5 * 3600 + 30 * 60) = -19800
    // seconds.
    offset = seconds{(s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60)};
  } else {
    return std::nullopt;
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses dates such as February 30. A seconds value of 60 is refused too, so leap seconds
  // cannot be written.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  // The fields are wall-clock time at the offset, so subtracting it gives UTC: 10:00 at +02:00
  // becomes 08:00.
  sys_seconds at = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - offset.value_or(seconds{0});
  if (!offset) return ScheduleInstant{at, Zone::Utc()};
  // When the written offset is the one the local zone has at that instant, the zone itself is
  // kept, so later calendar steps follow its offset changes. Otherwise the instant stays at its
  // fixed offset.
  if (local.OffsetAt(at) == *offset) return ScheduleInstant{at, local};
  return ScheduleInstant{at, Zone::Fixed(*offset)};
}

// ---------------------------------------------------------------------------
// Decoding

std::string TypeOf(const OrderedJson& v) {
  // type_name() says just "number" for integers and fractions alike, which would make "expected an
  // integer" hard to understand.
  if (v.is_number_float()) return "number with a fraction";
  return v.type_name();
}

base::Error WrongType(std::string_view path, std::string_view want, const OrderedJson& v) {
  return base::Errorf("decode schedule: {}: expected {}, got {}", path, want, TypeOf(v));
}

// Exact match first, then without regard to ASCII letter case.
int FindKey(std::span<const std::string_view> keys, std::string_view key) {
  // The exact pass covers the whole list before folding starts, so an exact spelling wins over an
  // earlier key that differs in case. The result is an index into `keys`, or -1, which the
  // decoders treat as a key to ignore.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].size() == key.size() &&
        std::equal(key.begin(), key.end(), keys[i].begin(), [&](char a, char b) { return fold(a) == fold(b); })) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// A null leaves `out` as it was, so the field keeps its default. ReadInteger does the same.
Status ReadText(const OrderedJson& v, std::string_view path, std::string& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return Fail(WrongType(path, "a text", v));
  out = v.get<std::string>();
  return base::Ok();
}

Result<std::int64_t> IntegerOf(const OrderedJson& v, std::string_view path) {
  // This test comes first because is_number_integer() is also true for unsigned numbers, and
  // reading one above the signed maximum as int64 would turn it negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail(base::Errorf("decode schedule: {}: integer out of range", path));
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return Fail(WrongType(path, "an integer", v));
}

Status ReadInteger(const OrderedJson& v, std::string_view path, std::int64_t& out) {
  if (v.is_null()) return base::Ok();
  auto n = IntegerOf(v, path);
  if (!n) return Fail(n.error());
  out = *n;
  return base::Ok();
}

// Unlike the scalar readers, a null here empties the list. On an error `out` may hold the items
// read so far.
Status ReadIntegers(const OrderedJson& v, std::string_view path, std::vector<std::int64_t>& out) {
  out.clear();
  if (v.is_null()) return base::Ok();
  if (!v.is_array()) return Fail(WrongType(path, "a list of integers", v));
  for (const OrderedJson& item : v) {
    if (item.is_null()) {
      // A null item counts as 0: in `weekdays` that is Sunday, in `days` it is dropped later, and
      // in `months` it is clamped to January.
      out.push_back(0);
      continue;
    }
    auto n = IntegerOf(item, path);
    if (!n) return Fail(n.error());
    out.push_back(*n);
  }
  return base::Ok();
}

Status ReadInstant(const OrderedJson& v, std::string_view path, const Zone& local,
                   std::optional<ScheduleInstant>& out) {
  // A null clears the instant, which is the same as not giving one.
  if (v.is_null()) {
    out.reset();
    return base::Ok();
  }
  if (!v.is_string()) return Fail(WrongType(path, "an RFC 3339 time", v));
  out = ParseInstant(v.get_ref<const std::string&>(), local);
  if (!out) return Fail(base::Errorf("decode schedule: {}: not an RFC 3339 time: {}", path, base::DumpJson(v)));
  return base::Ok();
}

// A key's position here is its case number in DecodeRule, so the two must change together.
constexpr std::array<std::string_view, 12> kRuleKeys = {"freq",     "interval", "minuteMark", "time",
                                                        "weekdays", "mode",     "days",       "day",
                                                        "ordinal",  "weekday",  "months",     "month"};

Status DecodeRule(const OrderedJson& v, Structured& rule) {
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return Fail(WrongType("rule", "an object", v));
  for (const auto& [key, value] : v.items()) {
    int i = FindKey(kRuleKeys, key);
    if (i < 0) continue;
    // Built from the listed key, so an error names "rule.minuteMark" however the document spelled
    // it.
    std::string path = fmt::format("rule.{}", kRuleKeys[static_cast<std::size_t>(i)]);
    Status s;
    switch (i) {
      case 0:
        s = ReadText(value, path, rule.freq);
        break;
      case 1:
        s = ReadInteger(value, path, rule.interval);
        break;
      case 2:
        s = ReadInteger(value, path, rule.minute_mark);
        break;
      case 3:
        s = ReadText(value, path, rule.time_hhmm);
        break;
      case 4:
        s = ReadIntegers(value, path, rule.weekdays);
        break;
      case 5:
        s = ReadText(value, path, rule.mode);
        break;
      case 6:
        s = ReadIntegers(value, path, rule.days);
        break;
      case 7:
        s = ReadInteger(value, path, rule.day);
        break;
      case 8:
        s = ReadText(value, path, rule.ordinal);
        break;
      case 9:
        // Kept as raw JSON because both numbers and texts are accepted. DayMatcher::From
        // interprets it later, so an unusable value is no decode error but simply matches no day.
        rule.weekday = value;
        break;
      case 10:
        s = ReadIntegers(value, path, rule.months);
        break;
      case 11:
        s = ReadInteger(value, path, rule.month);
        break;
    }
    if (!s) return s;
  }
  return base::Ok();
}

// Positions are the case numbers in DecodeSchedule and must stay in step with them.
constexpr std::array<std::string_view, 7> kScheduleKeys = {"kind", "runAt", "mode", "startAt", "endAt", "cron", "rule"};

// ---------------------------------------------------------------------------
// Calendar helpers

struct HourMinute {
  int hour = 0;
  int minute = 0;
  minutes since_midnight() const { return hours{hour} + minutes{minute}; }
};

// Exactly "HH:MM"; each number ends at its first non-digit; out-of-range
// parts are clamped; anything else is midnight.
HourMinute ParseHHMM(std::string_view text) {
  // The length test keeps both substr calls in range, and it also turns "9:30" into midnight. By
  // contrast "25:7x" passes, reads as 25 and 7, and is clamped to 23:07.
  if (text.size() != 5 || text[2] != ':') return {};
  auto number = [](std::string_view digits) {
    int v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') break;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  return {std::min(number(text.substr(0, 2)), 23), std::min(number(text.substr(3, 2)), 59)};
}

// floor rather than a plain cast, so that times before 1970 fall on their own day and not on the
// next one.
local_days LocalDate(sys_seconds t, const Zone& zone) { return floor<days>(zone.ToLocal(t)); }

year_month_day LocalYmd(sys_seconds t, const Zone& zone) { return year_month_day{LocalDate(t, zone)}; }

unsigned DaysIn(int y, unsigned m) {
  return static_cast<unsigned>(year_month_day_last{year{y} / month{m} / last}.day());
}

// The remainder of % takes the sign of `a`, while callers need a value from 0 to n - 1: Mod(-1, 3)
// is 2, not -1. `n` must be positive, which the clamp in NextRunTime ensures.
std::int64_t Mod(std::int64_t a, std::int64_t n) {
  std::int64_t r = a % n;
  return r < 0 ? r + n : r;
}

std::int64_t NonNegative(std::int64_t v) { return v < 0 ? 0 : v; }

// The evaluation state shared by the structured rules.
struct Eval {
  // The earliest instant a run may have: the reference floored to its minute, raised to the start
  // if that is later. `r_zone` is the zone that came with whichever was used.
  sys_seconds r;
  Zone r_zone;
  // The start of the schedule, from which intervals are counted.
  ScheduleInstant s;
  std::optional<sys_seconds> e;
  std::int64_t n = 1;
  // Points into the Schedule held by NextRunTime, so an Eval must not outlive that call. It stays
  // null for cron schedules.
  const Structured* rule = nullptr;
};

// The end is inclusive: a run exactly at `e` is accepted. Candidates are tried in rising order, so
// a refusal here ends the search instead of moving on to a later one.
Result<ZonedTime> Accept(sys_seconds k, const Zone& zone, const Eval& ev) {
  if ((ev.e && k > *ev.e) || k > kLatest) return Fail(ErrNoNextRun);
  return ZonedTime{base::Time{k}, zone};
}

bool PastHorizon(local_days d) { return d > kCivilLimitDay; }

// A calendar date; callers keep `y` within kCivilLimitYear.
local_days DateOf(std::int64_t y, unsigned m, unsigned d) {
  return local_days{year{static_cast<int>(y)} / month{m} / day{d}};
}

sys_seconds AtTime(local_days d, HourMinute hm, const Zone& zone) {
  return zone.FromLocal(local_seconds{d} + hm.since_midnight());
}

// ---------------------------------------------------------------------------
// Structured rules

Result<ZonedTime> nextEveryNMinutes(const Eval& ev) {
  sys_seconds a = floor<minutes>(ev.s.at);
  // With a start of 10:00, a reference of 10:20 and n = 15, `t` is 10:20, the remainder is 5
  // minutes, and adding 15 - 5 gives 10:30.
  sys_seconds t = std::max(ev.r, a);
  std::int64_t r = Mod(NonNegative((t - a).count() / 60), ev.n);
  if (r != 0) t += minutes{ev.n - r};
  return Accept(t, ev.r >= a ? ev.r_zone : ev.s.zone, ev);
}

// The instant's own hour at minute `mark`, without rebuilding it from
// wall-clock fields (which a repeated hour would make ambiguous).
sys_seconds HourAt(sys_seconds t, const Zone& zone, int mark) {
  // Measured on the local clock, because zones with half-hour offsets do not share their full
  // hours with UTC. For 10:40 and mark 15 the result is 10:40 - 0:40 + 0:15 = 10:15, so it can lie
  // before `t`.
  seconds into_hour = (zone.ToLocal(t) - floor<hours>(zone.ToLocal(t)));
  return t - into_hour + minutes{mark};
}

Result<ZonedTime> nextEveryNHours(const Eval& ev) {
  int mark = static_cast<int>(std::clamp<std::int64_t>(ev.rule->minute_mark, 0, 59));
  // The anchor may lie before the start itself: a start of 10:40 with mark 15 counts from 10:15.
  // It serves for counting, while `k` is kept at or after the reference.
  sys_seconds a = HourAt(ev.s.at, ev.s.zone, mark);
  sys_seconds k = HourAt(ev.r, ev.r_zone, mark);
  if (k < ev.r) k += hours{1};
  bool from_k = k >= a;
  sys_seconds t = from_k ? k : a;
  // Counted in elapsed hours. With an anchor of 10:15, a reference of 12:40 and n = 2, `k` moves
  // from 12:15 to 13:15. Three hours have then passed, the remainder is 1, and the run is 14:15.
  std::int64_t r = Mod(NonNegative((t - a).count() / 3600), ev.n);
  if (r != 0) t += hours{ev.n - r};
  return Accept(t, from_k ? ev.r_zone : ev.s.zone, ev);
}

// The phase of day and week rules is counted on calendar dates, each read in
// its own zone: elapsed time would shift it by a daylight-saving change, and
// by a day or a week when startAt carries another offset than the reference
// (the loop asks in UTC).
std::int64_t Phase(local_days anchor, local_days candidate, std::int64_t days_per_unit, std::int64_t n) {
  // Counting days from January 1 with n = 3, January 5 gives 4 mod 3 = 1, so the next day in phase
  // is two days on, January 7. For weeks both dates are Sundays, so the division by 7 is exact.
  return Mod((candidate - anchor).count() / days_per_unit, n);
}

Result<ZonedTime> nextEveryNDays(const Eval& ev) {
  HourMinute hm = ParseHHMM(ev.rule->time_hhmm);
  local_days a_date = LocalDate(ev.s.at, ev.s.zone);
  sys_seconds a = AtTime(a_date, hm, ev.s.zone);
  local_days k_date = LocalDate(ev.r, ev.r_zone);
  sys_seconds k = AtTime(k_date, hm, ev.r_zone);
  // Today's time has already passed, so the first candidate is tomorrow's. A run exactly at the
  // reference is kept.
  if (ev.r > k) {
    k_date += days{1};
    k = AtTime(k_date, hm, ev.r_zone);
  }
  bool from_k = k >= a;
  local_days t_date = from_k ? k_date : a_date;
  sys_seconds t = from_k ? k : a;
  const Zone& t_zone = from_k ? ev.r_zone : ev.s.zone;
  std::int64_t r = Phase(a_date, t_date, 1, ev.n);
  if (r != 0) {
    t_date += days{ev.n - r};
    if (PastHorizon(t_date)) return Fail(ErrNoNextRun);
    // Rebuilt from the date instead of adding 24-hour steps, so the run keeps its wall-clock time
    // across a daylight-saving change.
    t = AtTime(t_date, hm, t_zone);
  }
  return Accept(t, t_zone, ev);
}

local_days WeekStart(sys_seconds t, const Zone& zone) {
  local_days d = LocalDate(t, zone);
  // c_encoding() is 0 for Sunday, so weeks start on Sunday.
  return d - days{weekday{d}.c_encoding()};
}

Result<ZonedTime> nextEveryNWeeks(const Eval& ev) {
  HourMinute hm = ParseHHMM(ev.rule->time_hhmm);
  // A day before the week's Sunday never reaches the cursor, and duplicates
  // change nothing: only the first qualifying day counts.
  std::vector<std::int64_t> w;
  // Offsets above 6 are kept and reach into later weeks: 8 is the Monday after the week's own
  // Saturday.
  for (std::int64_t d : ev.rule->weekdays) {
    if (d >= 0) w.push_back(std::min(d, kMaxDayOffset));
  }
  // Tests the list of the rule, not `w`: no weekdays given means all seven, whereas a list of
  // negative numbers leaves `w` empty and matches nothing.
  if (ev.rule->weekdays.empty()) w = {0, 1, 2, 3, 4, 5, 6};
  std::sort(w.begin(), w.end());
  w.erase(std::unique(w.begin(), w.end()), w.end());

  local_days a_date = WeekStart(ev.s.at, ev.s.zone);
  sys_seconds x = std::max(ev.r, ev.s.at);
  const Zone zone = ev.r >= ev.s.at ? ev.r_zone : ev.s.zone;

  for (int pass = 0; pass < 4000; ++pass) {
    local_days b_date = WeekStart(x, zone);
    // In a zone behind startAt's, the cursor's week may begin a week before
    // startAt's: that week is off the phase, not its first week.
    std::int64_t r = Phase(a_date, b_date, 7, ev.n);
    // Off phase, the search jumps to the Sunday of the next week in phase. With n = 2 and a
    // remainder of 1 that is 7 days on.
    if (r != 0) {
      b_date += days{(ev.n - r) * 7};
      if (PastHorizon(b_date)) return Fail(ErrNoNextRun);
      x = zone.FromLocal(local_seconds{b_date});
    }
    // Taken again because `x` may have just moved to another week.
    b_date = WeekStart(x, zone);
    sys_seconds cursor = floor<minutes>(x);
    std::int64_t x_offset = (LocalDate(x, zone) - b_date).count();
    // `w` is sorted, so days well before the cursor are skipped at once and the first hit is the
    // earliest. Starting one day before the cursor's own day is just a margin, as the comparison
    // with `cursor` decides.
    for (auto it = std::lower_bound(w.begin(), w.end(), std::max<std::int64_t>(0, x_offset - 1)); it != w.end(); ++it) {
      local_days k_date = b_date + days{*it};
      if (PastHorizon(k_date)) return Fail(ErrNoNextRun);
      sys_seconds k = AtTime(k_date, hm, zone);
      if (k >= cursor) return Accept(k, zone, ev);
    }
    b_date += days{ev.n * 7};
    if (PastHorizon(b_date)) return Fail(ErrNoNextRun);
    sys_seconds b = zone.FromLocal(local_seconds{b_date});
    // The next week in phase already begins after the end, so walking on could find nothing
    // acceptable.
    if (ev.e && b > *ev.e) return Fail(ErrNoNextRun);
    x = b;
  }
  // Can be reached when `w` is empty and neither an end nor the horizon stops the walk first.
  return Fail("no candidate found (week)");
}

// The day matcher of ordinal rules; nothing matches when `weekday` is
// neither a number nor one of the three texts.
struct DayMatcher {
  enum class Kind { kNone, kNumber, kAny, kWorkday, kWeekend } kind = Kind::kNone;
  std::int64_t number = 0;

  static DayMatcher From(const OrderedJson& v) {
    DayMatcher m;
    if (v.is_number_integer() || v.is_number_unsigned()) {
      m.kind = Kind::kNumber;
      // Large unsigned values are capped before the conversion to signed, where they could wrap.
      // 1000 is no weekday, so the cap matches nothing, as the original number would.
      m.number = v.is_number_unsigned() && v.get<std::uint64_t>() > 1000 ? 1000 : v.get<std::int64_t>();
    } else if (v.is_number_float()) {
      // Fractions are cut towards zero, so 2.7 means 2, Tuesday.
      double f = std::trunc(v.get<double>());
      // The range is checked before the cast, since converting a double that does not fit an
      // integer is undefined behaviour.
      if (std::isfinite(f) && std::fabs(f) < 1e9) {
        m.kind = Kind::kNumber;
        m.number = static_cast<std::int64_t>(f);
      }
    } else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      // Texts are compared exactly, including letter case. "weekday" here means Monday to Friday.
      if (s == "day") m.kind = Kind::kAny;
      if (s == "weekday") m.kind = Kind::kWorkday;
      if (s == "weekend") m.kind = Kind::kWeekend;
    }
    return m;
  }

  bool Matches(weekday wd) const {
    unsigned c = wd.c_encoding();
    switch (kind) {
      case Kind::kNone:
        return false;
      case Kind::kNumber:
        return number == static_cast<std::int64_t>(c);
      case Kind::kAny:
        return true;
      case Kind::kWorkday:
        return c >= 1 && c <= 5;
      case Kind::kWeekend:
        return c == 0 || c == 6;
    }
    return false;
  }
};

std::optional<sys_seconds> nthInMonth(int y, unsigned m, std::string_view ordinal, const DayMatcher& matcher,
                                      HourMinute hm, const Zone& zone) {
  static constexpr std::array<std::string_view, 5> kForward = {"first", "second", "third", "fourth", "fifth"};
  unsigned length = DaysIn(y, m);
  int wanted = 0;
  bool backward = false;
  for (std::size_t i = 0; i < kForward.size(); ++i) {
    if (ordinal == kForward[i]) wanted = static_cast<int>(i) + 1;
  }
  if (ordinal == "last" || ordinal == "next_to_last") {
    wanted = ordinal == "last" ? 1 : 2;
    backward = true;
  }
  // An unknown ordinal looks to the callers like a month without a run, so they keep searching
  // instead of reporting an error.
  if (wanted == 0) return std::nullopt;
  int seen = 0;
  for (unsigned i = 0; i < length; ++i) {
    // Backward counting starts at the last day: in a 30-day month i = 0 is the 30th and i = 1 the
    // 29th.
    local_days d = DateOf(y, m, backward ? length - i : i + 1);
    // `seen` rises only on matching days, thanks to the short-circuit. In a month that starts on a
    // Wednesday, the Tuesdays are the 7th and 14th, so "second" with weekday 2 gives the 14th.
    if (matcher.Matches(weekday{d}) && ++seen == wanted) return AtTime(d, hm, zone);
  }
  // Fewer matches than wanted, such as a fifth Monday in a month that has four.
  return std::nullopt;
}

// A month window of the monthly rules: a month of the calendar counted as
// year * 12 + (month - 1), read in `zone`.
struct Window {
  std::int64_t index;
  Zone zone;
  // March 2024 has index 2024 * 12 + 2 = 24290, which gives back year 2024 and month 24290 % 12 +
  // 1 = 3.
  std::int64_t year() const { return index / 12; }
  unsigned month() const { return static_cast<unsigned>(index % 12) + 1; }
};

std::int64_t MonthIndex(const year_month_day& ymd) {
  return static_cast<int>(ymd.year()) * std::int64_t{12} + static_cast<unsigned>(ymd.month()) - 1;
}

Window FirstWindow(const Eval& ev) {
  year_month_day x = LocalYmd(ev.r, ev.r_zone);
  year_month_day s = LocalYmd(ev.s.at, ev.s.zone);
  // Whole calendar months from the start to the reference. From January to April with n = 2, delta
  // is 3 and the remainder 1, so the first window is January + 3 + 2 - 1, that is May.
  std::int64_t delta = MonthIndex(x) - MonthIndex(s);
  std::int64_t r = Mod(delta, ev.n);
  if (r == 0) return {MonthIndex(x), ev.r_zone};
  return {MonthIndex(s) + delta + ev.n - r, ev.s.zone};
}

// Moves the window on; false ends the search with ErrNoNextRun.
bool AdvanceWindow(Window& w, HourMinute hm, const Eval& ev) {
  w.index += ev.n;
  // Must precede the end test, because DateOf narrows the year to an int.
  if (w.year() > kCivilLimitYear) return false;
  // The first of the month at the rule's time is the earliest run the window could offer, so once
  // that is past the end the search is over.
  if (ev.e && AtTime(DateOf(w.year(), w.month(), 1), hm, w.zone) > *ev.e) return false;
  return true;
}

Result<ZonedTime> nextMonthlyByDate(const Eval& ev) {
  HourMinute hm = ParseHHMM(ev.rule->time_hhmm);
  std::vector<std::int64_t> d = ev.rule->days;
  // `day` is a fallback for an empty `days`, and 0 counts as not given.
  if (d.empty() && ev.rule->day != 0) d = {ev.rule->day};
  // Checked before the filter below, so a list holding just unusable numbers gives no such error;
  // the search then ends without a match.
  if (d.empty()) return Fail("monthly date mode requires days");
  // Day numbers below 1 name no day of the month and are passed over like
  // those past its end.
  std::erase_if(d, [](std::int64_t v) { return v < 1 || v > 31; });
  std::sort(d.begin(), d.end());
  d.erase(std::unique(d.begin(), d.end()), d.end());

  Window w = FirstWindow(ev);
  for (int i = 0; i < 1200; ++i) {
    if (w.year() > kCivilLimitYear) return Fail(ErrNoNextRun);
    unsigned length = DaysIn(static_cast<int>(w.year()), w.month());
    for (std::int64_t dd : d) {
      // The list is sorted, so the remaining days do not exist in this month either. Day 31 is
      // passed over in April, not moved to the 30th.
      if (dd > length) break;
      local_days k_date = DateOf(w.year(), w.month(), static_cast<unsigned>(dd));
      sys_seconds k = AtTime(k_date, hm, w.zone);
      if (k >= ev.r) return Accept(k, w.zone, ev);
    }
    if (!AdvanceWindow(w, hm, ev)) return Fail(ErrNoNextRun);
  }
  return Fail("no candidate found (month date)");
}

Result<ZonedTime> nextMonthlyOrdinal(const Eval& ev) {
  HourMinute hm = ParseHHMM(ev.rule->time_hhmm);
  DayMatcher matcher = DayMatcher::From(ev.rule->weekday);
  Window w = FirstWindow(ev);
  for (int i = 0; i < 1200; ++i) {
    if (w.year() > kCivilLimitYear) return Fail(ErrNoNextRun);
    auto k = nthInMonth(static_cast<int>(w.year()), w.month(), ev.rule->ordinal, matcher, hm, w.zone);
    // A month without such a day and a run before the reference are treated alike: the next window
    // is tried.
    if (k && *k >= ev.r) return Accept(*k, w.zone, ev);
    if (!AdvanceWindow(w, hm, ev)) return Fail(ErrNoNextRun);
  }
  return Fail("no candidate found (month ordinal)");
}

// The shared walk of the yearly rules; `candidate` gives a month's run of a
// year, if it has one.
template <typename Candidate>
Result<ZonedTime> nextYearly(const Eval& ev, std::string_view empty_error, std::string_view exhausted_error,
                             Candidate candidate) {
  HourMinute hm = ParseHHMM(ev.rule->time_hhmm);
  std::vector<std::int64_t> months = ev.rule->months;
  // `month` stands in for an empty `months`, with 0 meaning not given.
  if (months.empty() && ev.rule->month != 0) months = {ev.rule->month};
  if (months.empty()) return Fail(std::string(empty_error));
  // Out-of-range months are moved to the nearest valid one, so 0 becomes January and 15 December.
  // Sorting afterwards makes the first hit in a year the earliest.
  for (auto& m : months) m = std::clamp<std::int64_t>(m, 1, 12);
  std::sort(months.begin(), months.end());
  months.erase(std::unique(months.begin(), months.end()), months.end());

  std::int64_t x_year = static_cast<int>(LocalYmd(ev.r, ev.r_zone).year());
  Zone zone = ev.r_zone;
  // Counted in calendar years. With a start in 2020, n = 4 and a reference in 2026, the remainder
  // is 6 mod 4 = 2, so the search begins in 2028.
  std::int64_t r = Mod(x_year - static_cast<int>(LocalYmd(ev.s.at, ev.s.zone).year()), ev.n);
  if (r != 0) {
    x_year += ev.n - r;
    zone = ev.s.zone;
  }
  for (int pass = 0; pass < 400; ++pass) {
    if (x_year > kCivilLimitYear) return Fail(ErrNoNextRun);
    for (std::int64_t m : months) {
      std::optional<sys_seconds> k = candidate(static_cast<int>(x_year), static_cast<unsigned>(m), hm, zone);
      if (k && *k >= ev.r) return Accept(*k, zone, ev);
    }
    x_year += ev.n;
    if (x_year > kCivilLimitYear) return Fail(ErrNoNextRun);
    // January 1 at the rule's time is the earliest moment a run of that year could have.
    if (ev.e && AtTime(DateOf(x_year, 1, 1), hm, zone) > *ev.e) {
      return Fail(ErrNoNextRun);
    }
  }
  return Fail(std::string(exhausted_error));
}

Result<ZonedTime> nextYearlyByDate(const Eval& ev) {
  std::int64_t wanted = ev.rule->day;
  return nextYearly(ev, "yearly date mode requires months", "no candidate found (year date)",
                    [&](int y, unsigned m, HourMinute hm, const Zone& zone) -> std::optional<sys_seconds> {
                      // Unlike the monthly rule, a day past the month's end moves to its last day:
                      // 31 in April becomes the 30th, and 29 in February the 28th in a common
                      // year. A day of 0 becomes the 1st.
                      auto d = static_cast<unsigned>(std::clamp<std::int64_t>(wanted, 1, DaysIn(y, m)));
                      return AtTime(DateOf(y, m, d), hm, zone);
                    });
}

Result<ZonedTime> nextYearlyOrdinal(const Eval& ev) {
  DayMatcher matcher = DayMatcher::From(ev.rule->weekday);
  return nextYearly(ev, "yearly ordinal mode requires months", "no candidate found (year ordinal)",
                    [&](int y, unsigned m, HourMinute hm, const Zone& zone) {
                      return nthInMonth(y, m, ev.rule->ordinal, matcher, hm, zone);
                    });
}

Result<ZonedTime> nextStructured(const Eval& ev) {
  const std::string& freq = ev.rule->freq;
  // Matters just for months and years; a mode other than "ordinal" selects by date.
  bool ordinal = ev.rule->mode == "ordinal";
  if (freq == "minute") return nextEveryNMinutes(ev);
  if (freq == "hour") return nextEveryNHours(ev);
  if (freq == "day") return nextEveryNDays(ev);
  if (freq == "week") return nextEveryNWeeks(ev);
  if (freq == "month") return ordinal ? nextMonthlyOrdinal(ev) : nextMonthlyByDate(ev);
  if (freq == "year") return ordinal ? nextYearlyOrdinal(ev) : nextYearlyByDate(ev);
  return Fail("unknown structured freq");
}

Result<ZonedTime> nextCron(const Schedule& sched, const Eval& ev) {
  if (sched.cron.empty()) return Fail("cron schedule missing cron string");
  auto expr = CronExpr::Parse(sched.cron);
  if (!expr) return Fail(expr.error());
  Zone zone = expr->ZoneFor(ev.r_zone);
  // Searching from one second earlier puts `r` itself inside the searched range. The start matters
  // here solely through `r`, as cron runs have no interval to count from it.
  std::optional<sys_seconds> next = expr->Next(ev.r - seconds{1}, zone);
  if (!next) return Fail(ErrNoNextRun);
  return Accept(*next, zone, ev);
}

void normalize(Schedule& sched, const Zone& local) {
  // Parsed here and not while decoding, so a malformed runAt does not fail the decoding. It leaves
  // `run_at` empty, which NextRunTime reports as missing for a single schedule.
  sched.run_at = ParseInstant(sched.run_at_raw, local);
  for (auto* instant : {&sched.run_at, &sched.start_at, &sched.end_at}) {
    if (*instant) (*instant)->at = floor<minutes>((*instant)->at);
  }
}

}  // namespace

Result<Schedule> DecodeSchedule(std::string_view json, const Zone& local) {
  // Checked before parsing, so an oversized text costs no parsing work.
  if (json.size() > kMaxDocumentBytes) {
    return Fail(base::Errorf("decode schedule: document larger than {} bytes", kMaxDocumentBytes));
  }
  auto doc = base::ParseOrderedJson(json);
  if (!doc) return Fail(doc.error());
  Schedule sched;
  if (doc->is_null()) return sched;
  if (!doc->is_object()) return Fail(WrongType("document", "an object", *doc));
  for (const auto& [key, value] : doc->items()) {
    int i = FindKey(kScheduleKeys, key);
    // Unknown keys are ignored, and decoding checks types but not meaning: an unknown kind or freq
    // passes here and is reported by NextRunTime.
    if (i < 0) continue;
    std::string_view path = kScheduleKeys[static_cast<std::size_t>(i)];
    Status s;
    switch (i) {
      case 0:
        s = ReadText(value, path, sched.kind);
        break;
      case 1:
        s = ReadText(value, path, sched.run_at_raw);
        break;
      case 2:
        s = ReadText(value, path, sched.mode);
        break;
      case 3:
        s = ReadInstant(value, path, local, sched.start_at);
        break;
      case 4:
        s = ReadInstant(value, path, local, sched.end_at);
        break;
      case 5:
        s = ReadText(value, path, sched.cron);
        break;
      case 6:
        s = DecodeRule(value, sched.structured);
        break;
    }
    if (!s) return Fail(s.error());
  }
  return sched;
}

Result<ZonedTime> NextRunTime(std::string_view schedule, std::optional<ZonedTime> reference, const ScheduleEnv& env) {
  // The clock is read only when no reference is given.
  ZonedTime ref = reference ? *reference : ZonedTime{env.clock->Now(), env.local};
  Eval ev;
  // Flooring lets the current minute count: with a reference of 10:00:30, a run at 10:00 is still
  // returned.
  ev.r = floor<minutes>(floor<seconds>(ref.time));
  ev.r_zone = ref.zone;

  auto decoded = DecodeSchedule(schedule, env.local);
  if (!decoded) return Fail(decoded.error());
  Schedule& sched = *decoded;
  normalize(sched, env.local);

  if (sched.kind == "recurring") {
    if (!sched.start_at) return Fail("recurring schedule missing startAt");
    ev.s = *sched.start_at;
    if (sched.end_at) ev.e = sched.end_at->at;
    // Raising the reference to the start keeps runs from preceding it. The zone moves along, so
    // calendar fields are then read in the start's zone. This must come before the end test, which
    // thereby also catches an end at or before the start.
    if (ev.r < ev.s.at) {
      ev.r = ev.s.at;
      ev.r_zone = ev.s.zone;
    }
    if (ev.e && ev.r >= *ev.e) return Fail(ErrNoNextRun);
  }
  if (sched.kind == "single") {
    if (!sched.run_at) return Fail("single schedule missing runAt");
    // Both sides are floored to minutes, so a single run within the reference's own minute is
    // still due.
    if (sched.run_at->at >= ev.r) {
      if (sched.run_at->at > kLatest) return Fail(ErrNoNextRun);
      return ZonedTime{base::Time{sched.run_at->at}, sched.run_at->zone};
    }
    return Fail(ErrNoNextRun);
  }
  if (sched.kind == "recurring") {
    if (sched.mode == "cron") return nextCron(sched, ev);
    ev.rule = &sched.structured;
    // An interval of 0 or less becomes 1. The rules divide by `n`, so it must never reach them as
    // 0.
    ev.n = std::clamp<std::int64_t>(sched.structured.interval, 1, kMaxInterval);
    return nextStructured(ev);
  }
  return Fail("unknown schedule kind");
}

Result<ZonedTime> NextRunTime(std::string_view schedule, std::optional<ZonedTime> reference) {
  // Built once, on the first call, and shared by later calls that pass no environment.
  static const ScheduleEnv env;
  return NextRunTime(schedule, reference, env);
}

}  // namespace orvalis::scheduler
