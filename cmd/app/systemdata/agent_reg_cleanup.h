#pragma once
// The clean-up of agent registration requests nobody can act on any more:
// `expired` and `pending` requests whose expiry lies more than five minutes
// back. Pending ones are removed too: they can never be approved, and
// anonymous agents could otherwise grow the table without bound. Runs 15 s
// after start and then hourly on a thread of its own.

#include <cstdint>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/db/gen.h"

namespace orvalis::app::systemdata {

// One clean-up at `now` on `q`: deletes and logs; answers the rows deleted.
base::Result<std::int64_t> cleanupOnce(const db::Query& q, base::Time now);

// Logs "starting agent registration cleanup" and starts the thread, on the
// process-wide query set and the system clock.
void StartAgentRegistrationCleanup();

}  // namespace orvalis::app::systemdata
