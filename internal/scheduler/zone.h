#pragma once
// Zones that schedule instants are read in, and instants that carry one.
//
// A schedule's calendar fields (date, hour, weekday) are always read in the
// zone its instant came with: UTC, a fixed offset taken from an RFC 3339 text,
// or a named zone of the system's zone database (the server's local zone, a
// cron TZ= prefix). Zone is a small value; copies may be used from any thread.
// Named zones point into the zone database, which lives for the process.

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace date {
class time_zone;
}

namespace orvalis::scheduler {

class Zone {
 public:
  Zone() = default;  // UTC
  static Zone Utc() { return Zone(); }
  static Zone Fixed(std::chrono::seconds offset);
  // A zone of the zone database by its exact name ("Europe/Berlin").
  static base::Result<Zone> Named(std::string_view name);
  // The server's local zone: $TZ when it names a known zone (as the C
  // library reads it), else the system's configured zone, else UTC.
  static Zone SystemLocal();

  std::chrono::seconds OffsetAt(std::chrono::sys_seconds t) const;
  std::chrono::local_seconds ToLocal(std::chrono::sys_seconds t) const;
  // The instant of a wall-clock time. A time that a daylight-saving change
  // skips maps to the first instant after the gap; a time that it repeats
  // maps to its first occurrence, so each wall-clock time is due once.
  std::chrono::sys_seconds FromLocal(std::chrono::local_seconds local) const;

  // "UTC", "+02:00" or the database name.
  std::string Name() const;
  // The zone's abbreviation at `t` ("CET", "CEST"); "UTC", or the offset
  // as in Name() for a fixed zone.
  std::string Abbreviation(std::chrono::sys_seconds t) const;

  bool operator==(const Zone&) const = default;

 private:
  enum class Kind { kUtc, kFixed, kNamed };
  Kind kind_ = Kind::kUtc;
  std::chrono::seconds offset_{0};
  const date::time_zone* tz_ = nullptr;
};

// An instant and the zone its calendar fields are read in.
struct ZonedTime {
  base::Time time;
  Zone zone;

  std::chrono::seconds Offset() const;
  bool operator==(const ZonedTime&) const = default;
};

}  // namespace orvalis::scheduler
