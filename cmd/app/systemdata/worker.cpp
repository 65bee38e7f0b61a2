/*
 * Runs periodic jobs on detached threads and builds the stored-time conditions those jobs use in
 * their queries.
 */
#include "cmd/app/systemdata/worker.h"

#include <thread>

namespace orvalis::app::systemdata {

void StartWorker(log::Logger logger, std::string name, std::chrono::nanoseconds first_delay,
                 std::chrono::nanoseconds period, std::function<void()> body) {
  // The thread owns its captures because StartWorker returns at once, and nothing can join or stop
  // it later.
  std::thread([logger = std::move(logger), name = std::move(name), first_delay, period, body = std::move(body)] {
    std::this_thread::sleep_for(first_delay);
    for (;;) {
      // An exception leaving the thread function would end the process; caught here, it costs one
      // round.
      try {
        body();
      } catch (...) {
        log::LogUnexpected(logger, name);
      }
      // The pause starts when the body ends, so a 2-minute job with an hourly period starts every
      // 62 minutes.
      std::this_thread::sleep_for(period);
    }
  }).detach();
}

db::Cond StoredBefore(const db::Field& column, base::Time t) {
  auto micros = std::chrono::floor<std::chrono::microseconds>(t).time_since_epoch().count();
  // For an unreadable time the function yields NULL, and NULL < ? is not true, so such rows are
  // never selected.
  return db::Cond{"stored_time_us(" + column.Sql() + ") < ?", {db::SqlValue(micros)}};
}

db::Cond StoredUnreadable(const db::Field& column) {
  return db::Cond{"stored_time_us(" + column.Sql() + ") IS NULL", {}};
}

}  // namespace orvalis::app::systemdata
