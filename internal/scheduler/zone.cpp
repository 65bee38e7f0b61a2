/*
 * Turns zone names, fixed offsets and the server's settings into Zone values, and converts between
 * instants and wall-clock times. ToLocal and ZonedTime::Offset both go through OffsetAt, which
 * asks the zone database only for named zones. FromLocal goes the other way and has to choose when
 * a wall-clock time has no instant or has two.
 */
#include "internal/scheduler/zone.h"

#include <cstdlib>
#include <exception>

#include <date/tz.h>
#include <fmt/core.h>

namespace orvalis::scheduler {

namespace {

using std::chrono::local_seconds;
using std::chrono::seconds;
using std::chrono::sys_seconds;

date::local_seconds ToDateLocal(local_seconds t) { return date::local_seconds{t.time_since_epoch()}; }

const date::time_zone* FindZone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    // Unknown names and an unreadable zone database both end up here.
    return nullptr;
  }
}

// A TZ that is empty or only a colon means UTC. One that names no known zone falls through to the
// system's zone without an error.
Zone LookUpSystemLocal() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string_view name(tz);
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (name.empty()) return Zone::Utc();
    if (auto zone = Zone::Named(name)) return *zone;
  }
  try {
    if (const date::time_zone* tz = date::current_zone()) {
      if (auto zone = Zone::Named(tz->name())) return *zone;
    }
  } catch (const std::exception&) {
  }
  return Zone::Utc();
}

}  // namespace

Zone Zone::Fixed(seconds offset) {
  Zone z;
  // A zero offset stays kUtc, so Fixed(0) equals Utc() under the defaulted ==.
  if (offset == seconds{0}) return z;
  z.kind_ = Kind::kFixed;
  z.offset_ = offset;
  return z;
}

base::Result<Zone> Zone::Named(std::string_view name) {
  const date::time_zone* tz = FindZone(name);
  if (tz == nullptr) return base::Fail(fmt::format("unknown time zone {}", name));
  Zone z;
  z.kind_ = Kind::kNamed;
  z.tz_ = tz;
  return z;
}

Zone Zone::SystemLocal() {
  static const Zone local = LookUpSystemLocal();
  return local;
}

seconds Zone::OffsetAt(sys_seconds t) const {
  switch (kind_) {
    case Kind::kUtc:
      return seconds{0};
    case Kind::kFixed:
      return offset_;
    case Kind::kNamed:
      return tz_->get_info(t).offset;
  }
  return seconds{0};
}

local_seconds Zone::ToLocal(sys_seconds t) const { return local_seconds{(t + OffsetAt(t)).time_since_epoch()}; }

sys_seconds Zone::FromLocal(local_seconds local) const {
  // offset_ is still zero for UTC, so one subtraction serves both kinds.
  if (kind_ != Kind::kNamed) return sys_seconds{(local - offset_).time_since_epoch()};
  date::local_info info = tz_->get_info(ToDateLocal(local));
  switch (info.result) {
    case date::local_info::nonexistent:
      // When Berlin's clocks go forward, 02:30 is skipped: the earlier period ends at 01:00 UTC,
      // which reads 03:00 there.
      return info.first.end;
    case date::local_info::unique:
    case date::local_info::ambiguous:
      break;
  }
  // For a repeated time `first` is the earlier period: Berlin's autumn 02:30 uses +02:00 and gives
  // 00:30 UTC.
  return sys_seconds{(local - info.first.offset).time_since_epoch()};
}

std::string Zone::Name() const {
  switch (kind_) {
    case Kind::kUtc:
      return "UTC";
    case Kind::kFixed: {
      long long s = offset_.count();
      char sign = s < 0 ? '-' : '+';
      // The sign is taken off before dividing, so -5400 gives "-01:30".
      if (s < 0) s = -s;
      return fmt::format("{}{:02d}:{:02d}", sign, s / 3600, s / 60 % 60);
    }
    case Kind::kNamed:
      return std::string(tz_->name());
  }
  return "UTC";
}

std::string Zone::Abbreviation(sys_seconds t) const {
  if (kind_ == Kind::kNamed) return tz_->get_info(t).abbrev;
  return Name();
}

seconds ZonedTime::Offset() const { return zone.OffsetAt(std::chrono::floor<seconds>(time)); }

}  // namespace orvalis::scheduler
