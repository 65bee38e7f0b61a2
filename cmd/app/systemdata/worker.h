#pragma once
// What the housekeeping workers share: one detached thread per worker that
// runs its body after a first delay and then once per period, for the life
// of the process; a body that throws is logged with its stack and the
// worker waits for its next turn. And the one way they compare stored times.

#include <chrono>
#include <functional>
#include <string>

#include "internal/base/clock.h"
#include "internal/db/gen.h"
#include "internal/log/log.h"

namespace orvalis::app::systemdata {

void StartWorker(log::Logger logger, std::string name, std::chrono::nanoseconds first_delay,
                 std::chrono::nanoseconds period, std::function<void()> body);

// `column` holds a time before `t`, compared as times through the store's
// stored_time_us function (a text that is no time never matches).
db::Cond StoredBefore(const db::Field& column, base::Time t);
// `column` holds a text that is no time.
db::Cond StoredUnreadable(const db::Field& column);

}  // namespace orvalis::app::systemdata
