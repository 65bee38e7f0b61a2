/*
 * Parses five-field cron expressions, with an optional time zone prefix, and finds the next minute
 * that matches one. Parse splits the text and has ParseField turn each field into a bitset, using
 * ParseValue for single numbers and names. Next converts the given instant to wall-clock time,
 * lets NextLocal search the bitsets by month, day, hour and minute, and converts the hit back to
 * an instant. The search is bounded, so an expression that never matches yields no value instead
 * of looping.
 */
#include "internal/scheduler/cron.h"

#include <array>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "internal/base/text.h"

namespace orvalis::scheduler {

namespace {

using namespace std::chrono;
using base::Fail;
using base::Quote;
using base::Result;

constexpr std::size_t kMaxExpressionBytes = 1024;

// Overlapping wall-clock hours are the only reason an activation maps back
// to an instant already passed; a few hours of minutes bounds the retries.
constexpr int kMaxRepeatedMinutes = 6 * 60;

// Both bounds are inclusive. Values are used directly as bit positions, so max must stay below 64
// and fit the widths that Parse passes to Narrow.
struct FieldSpec {
  const char* name;
  int min;
  int max;
  const std::array<const char*, 12>* names;  // names[i] is value min + i
};

constexpr std::array<const char*, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                     "jul", "aug", "sep", "oct", "nov", "dec"};
// Padded with nullptr to the 12 entries of the shared array type; ParseValue skips the padding.
constexpr std::array<const char*, 12> kWeekdayNames = {"sun", "mon",   "tue",   "wed",   "thu",   "fri",
                                                       "sat", nullptr, nullptr, nullptr, nullptr, nullptr};

constexpr FieldSpec kMinute{"minute", 0, 59, nullptr};
constexpr FieldSpec kHour{"hour", 0, 23, nullptr};
constexpr FieldSpec kDayOfMonth{"day of month", 1, 31, nullptr};
constexpr FieldSpec kMonth{"month", 1, 12, &kMonthNames};
// The name "sun" gives 0, not 7, so "fri-sun" is 5-0 and refused as backwards, while "fri-7"
// covers Friday to Sunday.
constexpr FieldSpec kDayOfWeek{"day of week", 0, 7, &kWeekdayNames};  // 7 is Sunday again

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The returned views point into `text`, which must outlive them. Blanks at either end or in a row
// produce no empty fields.
std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !IsBlank(text[i])) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

std::string FieldError(const FieldSpec& spec, std::string_view field, std::string_view reason) {
  return fmt::format("cron: {} field {}: {}", spec.name, Quote(field), reason);
}

// A number or, where the field has them, a three-letter name.
Result<int> ParseValue(const FieldSpec& spec, std::string_view field, std::string_view text) {
  if (text.empty()) return Fail(FieldError(spec, field, "missing value"));
  // A leading digit commits the text to being a number, so "1jan" is reported as a bad number and
  // not looked up as a name.
  if (text.front() >= '0' && text.front() <= '9') {
    int v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return Fail(FieldError(spec, field, fmt::format("bad number {}", Quote(text))));
      v = v * 10 + (c - '0');
      if (v > 1000) break;  // far out of every range; stop before overflow
    }
    if (v < spec.min || v > spec.max) {
      return Fail(FieldError(spec, field, fmt::format("{} is outside {}-{}", Quote(text), spec.min, spec.max)));
    }
    return v;
  }
  if (spec.names != nullptr && text.size() == 3) {
    std::string lower = base::ToLower(text);
    for (std::size_t i = 0; i < spec.names->size(); ++i) {
      // The index is offset by the field's minimum: "Feb" is index 1 and gives 1 + 1 = 2, "MON" is
      // index 1 and gives 0 + 1 = 1.
      if ((*spec.names)[i] != nullptr && lower == (*spec.names)[i]) return spec.min + static_cast<int>(i);
    }
  }
  return Fail(FieldError(spec, field, fmt::format("bad value {}", Quote(text))));
}

// Values of one field as bits min..max; `any` tells whether the field is a
// plain `*` or `?`.
struct Field {
  std::bitset<64> bits;
  bool any = false;
};

// Joins the comma-separated items of a field into one set, so overlaps and duplicates do no harm.
// One bad item refuses the whole field.
Result<Field> ParseField(const FieldSpec& spec, std::string_view field) {
  Field out;
  out.any = field == "*" || field == "?";
  std::size_t pos = 0;
  // With `<=`, an empty field or a trailing comma still gets a last, empty item and is refused:
  // for "5," the second round starts at pos 2, the field's size.
  while (pos <= field.size()) {
    std::size_t comma = field.find(',', pos);
    if (comma == std::string_view::npos) comma = field.size();
    std::string_view item = field.substr(pos, comma - pos);
    pos = comma + 1;
    if (item.empty()) return Fail(FieldError(spec, field, "empty list item"));

    std::string_view range = item;
    int step = 1;
    bool stepped = false;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      std::string_view step_text = item.substr(slash + 1);
      int s = 0;
      // At most three digits: the length check comes first, so a long text
      // cannot overflow the number.
      bool ok = !step_text.empty() && step_text.size() <= 3;
      for (std::size_t i = 0; ok && i < step_text.size(); ++i) {
        char c = step_text[i];
        if (c < '0' || c > '9') ok = false;
        s = s * 10 + (c - '0');
      }
      // A step of 0 must be refused, since the loop that sets the bits would never advance.
      if (!ok || s == 0) return Fail(FieldError(spec, field, fmt::format("bad step {}", Quote(step_text))));
      step = s;
      stepped = true;
    }

    int low = spec.min;
    int high = spec.max;
    if (range == "*" || range == "?") {
      // every value
    } else if (auto dash = range.find('-'); dash != std::string_view::npos) {
      // Splits at the first dash, so "-5" has an empty left side and fails as a missing value.
      auto a = ParseValue(spec, field, range.substr(0, dash));
      if (!a) return Fail(a.error());
      auto b = ParseValue(spec, field, range.substr(dash + 1));
      if (!b) return Fail(b.error());
      if (*a > *b) return Fail(FieldError(spec, field, fmt::format("range {} runs backwards", Quote(range))));
      low = *a;
      high = *b;
    } else {
      auto v = ParseValue(spec, field, range);
      if (!v) return Fail(v.error());
      low = *v;
      // "10/20" counts from 10 to the end of the field
      high = stepped ? spec.max : *v;
    }
    // In the minute field "10/20" sets 10, 30 and 50, and "1-10/4" sets 1, 5 and 9. A step wider
    // than the range sets just the low value.
    for (int v = low; v <= high; v += step) out.bits.set(static_cast<std::size_t>(v));
  }
  return out;
}

// Keeps bits 0 to N-1 and drops the rest, so N must be one more than the highest value still
// needed.
template <std::size_t N>
std::bitset<N> Narrow(const std::bitset<64>& bits) {
  std::bitset<N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = bits[i];
  return out;
}

// The lowest set bit at or above `from`, or -1.
template <std::size_t N>
int NextSet(const std::bitset<N>& bits, int from) {
  // Starting at or past N gives -1, which lets NextLocal ask for hour 24 after hour 23. `from`
  // must not be negative.
  for (int i = from; i < static_cast<int>(N); ++i) {
    if (bits[static_cast<std::size_t>(i)]) return i;
  }
  return -1;
}

}  // namespace

Result<CronExpr> CronExpr::Parse(std::string_view text) {
  if (text.size() > kMaxExpressionBytes) {
    return Fail(fmt::format("cron: expression longer than {} bytes", kMaxExpressionBytes));
  }
  CronExpr expr;
  std::string_view rest = text;
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  for (std::string_view prefix : {std::string_view("TZ="), std::string_view("CRON_TZ=")}) {
    // "CRON_TZ=" does not start with "TZ=", so the order of the two is free. At most one prefix is
    // taken; a second would be counted as a field.
    if (!rest.starts_with(prefix)) continue;
    std::size_t end = prefix.size();
    while (end < rest.size() && !IsBlank(rest[end])) ++end;
    std::string_view name = rest.substr(prefix.size(), end - prefix.size());
    if (end == rest.size()) return Fail(fmt::format("cron: zone prefix without an expression: {}", Quote(text)));
    auto zone = Zone::Named(name);
    if (!zone) return Fail(fmt::format("cron: unknown time zone {}", Quote(name)));
    expr.zone_ = *zone;
    rest.remove_prefix(end);
    break;
  }

  std::vector<std::string_view> fields = SplitFields(rest);
  // There is no seconds field and there are no shorthands: "@daily" counts as one field and is
  // refused.
  if (fields.size() != 5) {
    return Fail(fmt::format("cron: expected exactly 5 fields, found {}: {}", fields.size(), Quote(text)));
  }
  auto minute = ParseField(kMinute, fields[0]);
  if (!minute) return Fail(minute.error());
  auto hour = ParseField(kHour, fields[1]);
  if (!hour) return Fail(hour.error());
  auto dom = ParseField(kDayOfMonth, fields[2]);
  if (!dom) return Fail(dom.error());
  auto month = ParseField(kMonth, fields[3]);
  if (!month) return Fail(month.error());
  auto dow = ParseField(kDayOfWeek, fields[4]);
  if (!dow) return Fail(dow.error());

  // Values keep their own number as index, so days 1-31 need 32 bits and months 1-12 need 13, with
  // bit 0 unused.
  expr.minutes_ = Narrow<60>(minute->bits);
  expr.hours_ = Narrow<24>(hour->bits);
  expr.days_of_month_ = Narrow<32>(dom->bits);
  expr.months_ = Narrow<13>(month->bits);
  std::bitset<64> week = dow->bits;
  // Folds 7 into Sunday's bit 0. This must come before Narrow<7>, which cuts bit 7 off.
  if (week[7]) week.set(0);
  expr.days_of_week_ = Narrow<7>(week);
  expr.day_of_month_any_ = dom->any;
  expr.day_of_week_any_ = dow->any;
  return expr;
}

// When both day fields are restricted, either may match: "0 0 13 * 5" fires on each 13th and on
// each Friday. When one is `*` or `?`, its bits are all set and the other decides alone.
bool CronExpr::DayMatches(const year_month_day& ymd, weekday wd) const {
  bool dom = days_of_month_[static_cast<unsigned>(ymd.day())];
  bool dow = days_of_week_[wd.c_encoding()];
  if (!day_of_month_any_ && !day_of_week_any_) return dom || dow;
  return dom && dow;
}

// Finds the first match at or after `from`, with last_day included. The time of day limits only
// the first day, so minute_of_day goes back to 0 whenever the day moves on.
std::optional<local_seconds> CronExpr::NextLocal(local_seconds from, local_days last_day) const {
  local_days day = floor<days>(from);
  int minute_of_day = static_cast<int>(duration_cast<minutes>(from - day).count());
  while (day <= last_day) {
    year_month_day ymd{day};
    if (!months_[static_cast<unsigned>(ymd.month())]) {
      // Adds the month to day 1, because adding it to a date such as 31 January would give a day
      // that does not exist.
      day = local_days{(ymd.year() / ymd.month() / 1) + months{1}};
      minute_of_day = 0;
      continue;
    }
    if (!DayMatches(ymd, weekday{day})) {
      day += days{1};
      minute_of_day = 0;
      continue;
    }
    int hour = NextSet(hours_, minute_of_day / 60);
    while (hour >= 0) {
      // The starting minute applies only within the starting hour. From 10:45 with minute 30, hour
      // 10 has nothing left at 45 or later, so hour 11 is searched from 0 and gives 11:30.
      int from_minute = hour == minute_of_day / 60 ? minute_of_day % 60 : 0;
      int minute = NextSet(minutes_, from_minute);
      if (minute >= 0) return day + hours{hour} + std::chrono::minutes{minute};
      hour = NextSet(hours_, hour + 1);
    }
    day += days{1};
    minute_of_day = 0;
  }
  return std::nullopt;
}

// The result is strictly later than `after`. The search starts at the next whole minute: 10:15:00
// and 10:15:30 both start at 10:16.
std::optional<sys_seconds> CronExpr::Next(sys_seconds after, const Zone& zone) const {
  const Zone eval = ZoneFor(zone);
  local_seconds from = floor<minutes>(eval.ToLocal(after)) + minutes{1};
  year_month_day start{floor<days>(from)};
  // Five years bounds the search for dates that never come, such as 30 February.
  year_month_day horizon = start + years{5};
  // Five years after 29 February is never a leap year, so the date is pulled back to the month's
  // end: 2024-02-29 gives 2029-02-28.
  if (!horizon.ok()) horizon = horizon.year() / horizon.month() / last;
  local_days last_day{horizon};
  for (int tries = 0; tries < kMaxRepeatedMinutes; ++tries) {
    std::optional<local_seconds> local = NextLocal(from, last_day);
    if (!local) return std::nullopt;
    sys_seconds t = eval.FromLocal(*local);
    // When clocks go back, a later wall-clock time can map to an instant at or before `after`;
    // returning it would break the promise of moving forward, so the search goes on from the next
    // minute.
    if (t > after) return t;
    // A repeated wall-clock time whose first occurrence has passed.
    from = *local + minutes{1};
  }
  return std::nullopt;
}

}  // namespace orvalis::scheduler
