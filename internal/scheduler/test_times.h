#pragma once
// Test helpers: instants written as text, outcomes shown as text, so that
// case tables read like the calendar.

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "internal/base/time_text.h"
#include "internal/scheduler/zone.h"

namespace orvalis::scheduler::testing {

inline Zone NamedZone(std::string_view name) {
  auto zone = Zone::Named(name);
  EXPECT_TRUE(zone.has_value()) << name;
  return zone.value_or(Zone::Utc());
}

inline Zone Berlin() { return NamedZone("Europe/Berlin"); }
inline Zone NewYork() { return NamedZone("America/New_York"); }

// An RFC 3339 instant, read in `zone`.
inline ZonedTime At(std::string_view rfc3339, const Zone& zone = Zone::Utc()) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return ZonedTime{t.value_or(base::Time{}), zone};
}

// The wall-clock time in the instant's zone with its offset ("Z" for UTC).
inline std::string Show(const ZonedTime& z) {
  using namespace std::chrono;
  sys_seconds t = floor<seconds>(z.time);
  local_seconds local = z.zone.ToLocal(t);
  local_days day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss clock{local - day};
  std::string offset = "Z";
  if (!(z.zone == Zone::Utc())) {
    long long s = z.zone.OffsetAt(t).count();
    offset = fmt::format("{}{:02d}:{:02d}", s < 0 ? '-' : '+', (s < 0 ? -s : s) / 3600, (s < 0 ? -s : s) / 60 % 60);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), offset);
}

// A time as Show() writes it, or the error's text.
template <typename R>
std::string Outcome(const R& result) {
  return result ? Show(*result) : result.error().message();
}

}  // namespace orvalis::scheduler::testing
