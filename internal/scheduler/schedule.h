#pragma once
// The schedule document of a job and the one question asked of it: when is
// the job next due? A schedule is a single run at a minute, or a recurring
// series given by a five-field cron expression or by a structured rule
// (every N minutes, hours, days, weeks, months or years, with times of day,
// weekdays, days of the month, months and ordinal weekdays).
//
// NextRunTime is pure: no state, no lock, no store; it reads the clock only
// when no reference is given. Any thread may call it at any time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/scheduler/zone.h"

namespace orvalis::scheduler {

// The schedule has no run at or after the reference (or none before endAt).
inline const base::Error ErrNoNextRun{"no next run time"};
inline bool IsNoNextRun(const base::Error& e) { return e.Is(ErrNoNextRun.message()); }

// An instant of the document. Seconds rather than base::Time so that a
// far-off endAt ("9999-12-31T00:00:00Z") is still an ordinary end.
struct ScheduleInstant {
  std::chrono::sys_seconds at;
  Zone zone;
};

struct Structured {
  std::string freq;
  std::int64_t interval = 0;
  std::int64_t minute_mark = 0;
  std::string time_hhmm;
  std::vector<std::int64_t> weekdays;
  std::string mode;
  std::vector<std::int64_t> days;
  std::int64_t day = 0;
  std::string ordinal;
  base::OrderedJson weekday;  // a number, a text, or anything else (matches nothing)
  std::vector<std::int64_t> months;
  std::int64_t month = 0;
};

struct Schedule {
  std::string kind;
  std::string run_at_raw;
  std::string mode;
  std::optional<ScheduleInstant> start_at;
  std::optional<ScheduleInstant> end_at;
  std::string cron;
  Structured structured;
  // The parse of run_at_raw, set by normalisation; never read from the document.
  std::optional<ScheduleInstant> run_at;
};

// Reads the document. Keys match exactly or else without regard to letter
// case; unknown keys are ignored; `null` is an empty document. Offsets of
// instants equal to `local`'s offset at that instant give `local`.
base::Result<Schedule> DecodeSchedule(std::string_view json, const Zone& local);

// What NextRunTime reads besides the document.
struct ScheduleEnv {
  const base::Clock* clock = &base::SystemClock();
  Zone local = Zone::SystemLocal();
};

// The first run minute at or after the reference minute. Without a
// reference the current time in the server's local zone is used; the result
// is in the zone it was built in. Results lie within what base::Time holds:
// a run beyond that is ErrNoNextRun.
base::Result<ZonedTime> NextRunTime(std::string_view schedule, std::optional<ZonedTime> reference,
                                    const ScheduleEnv& env);
base::Result<ZonedTime> NextRunTime(std::string_view schedule, std::optional<ZonedTime> reference = std::nullopt);

}  // namespace orvalis::scheduler
