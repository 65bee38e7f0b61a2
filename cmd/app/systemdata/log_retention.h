#pragma once
// The retention purge: 30 s after start and then daily, the runs queued
// before the cut-off (now minus the retention period in days, in UTC) are
// deleted with their steps, the steps' shell and web-task exchanges and the
// runs' events, then the activity rows created before it. The store does not
// enforce foreign keys, so nothing would remove the dependants otherwise.
//
// Every batch is one transaction on the store's single writer and holds
// every other write while it runs, so batches stay small. Times are
// compared as times; a row whose time cannot be read is kept and counted in
// a warning. Runs on a thread of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "internal/base/clock.h"
#include "internal/db/gen.h"

namespace orvalis::app::systemdata {

// Runs per transaction: about 30 ms with three steps each on this machine.
inline constexpr std::size_t kPurgeBatch = 500;

struct PurgeOutcome {
  bool ran = false;  // false: the period is below one day
  std::int64_t runs = 0;
  std::int64_t activity = 0;
  bool runs_failed = false;
  bool activity_failed = false;
  std::chrono::nanoseconds longest_batch{0};
};

// One purge at `now` with the retention period `days`.
PurgeOutcome purgeOnce(const db::Query& q, base::Time now, std::int64_t days, std::size_t batch = kPurgeBatch);

// Logs "starting log retention worker" and starts the thread, on the
// process-wide query set; `days` is read at each purge.
void StartLogRetentionWorker(std::function<std::int64_t()> days);

}  // namespace orvalis::app::systemdata
