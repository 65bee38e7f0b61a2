/*
 * Serves the system wall time, cast to nanoseconds, through one shared object built on first use.
 */
#include "internal/base/clock.h"

namespace orvalis::base {

namespace {
class RealClock : public Clock {
 public:
  Time Now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
};
}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace orvalis::base
