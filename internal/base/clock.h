#pragma once
// The one clock of the system. Components take a Clock& (or use
// SystemClock()) so tests can set the time; FakeClock is safe to share
// between threads.

#include <atomic>
#include <chrono>

namespace orvalis::base {

// A point in time with nanosecond resolution, in UTC.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The real wall clock.
Clock& SystemClock();

class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start.time_since_epoch().count()) {}
  Time Now() const override { return Time(Duration(now_.load())); }
  void Set(Time t) { now_ = t.time_since_epoch().count(); }
  void Advance(Duration d) { now_ += d.count(); }

 private:
  std::atomic<Duration::rep> now_;
};

}  // namespace orvalis::base
