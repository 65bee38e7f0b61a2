#pragma once
// Five-field cron expressions: minute, hour, day of month, month, day of
// week, each a list of values, ranges and steps (`*`, `?`, `1-5`, `*/15`,
// `10/20`, month and weekday names such as `jan` and `mon-fri`, 7 also being
// Sunday), optionally preceded by a zone prefix (`TZ=Europe/Berlin ` or
// `CRON_TZ=...`). When both day fields are restricted a day matches if
// either does; a plain `*` or `?` in one of them means both must match.
//
// The search walks calendar fields (month, day, hour, minute), never minute
// by minute, and gives up five years ahead. A parsed expression is immutable
// and may be shared between threads.

#include <bitset>
#include <chrono>
#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/scheduler/zone.h"

namespace orvalis::scheduler {

class CronExpr {
 public:
  // Refuses anything but the five-field syntax above, texts over 1 KiB and
  // zone names the zone database does not hold.
  static base::Result<CronExpr> Parse(std::string_view text);

  // The zone the expression is evaluated in: its prefix zone, else `reference`.
  Zone ZoneFor(const Zone& reference) const { return zone_ ? *zone_ : reference; }

  // The first activation strictly after `after` (whole minutes, wall-clock
  // fields read in `zone`), or nothing within five years. A wall-clock time
  // skipped by a daylight-saving change activates at the first instant after
  // the gap; a repeated one activates once.
  std::optional<std::chrono::sys_seconds> Next(std::chrono::sys_seconds after, const Zone& zone) const;

 private:
  std::optional<std::chrono::local_seconds> NextLocal(std::chrono::local_seconds from,
                                                      std::chrono::local_days last_day) const;
  bool DayMatches(const std::chrono::year_month_day& ymd, std::chrono::weekday wd) const;

  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_of_month_;  // bit 0 unused
  std::bitset<13> months_;         // bit 0 unused
  std::bitset<7> days_of_week_;    // 0 = Sunday
  bool day_of_month_any_ = false;
  bool day_of_week_any_ = false;
  std::optional<Zone> zone_;
};

}  // namespace orvalis::scheduler
