#pragma once
// The start page's summary, GET /dashboard/summary, for every signed-in
// user: counts of jobs, runs, actions, connections and agents, the next
// five scheduled runs and the five latest activity items. Every figure is
// its own query, so a failing one degrades only itself and the answer is
// always 200. The handler keeps no state and runs on the HTTP worker
// threads.

#include <optional>

#include "internal/agentmux/manager.h"
#include "internal/base/clock.h"
#include "internal/db/gen.h"
#include "internal/db/sqlite.h"
#include "internal/scheduler/zone.h"
#include "restframe/router/router.h"

namespace orvalis::dashboardapi {

struct DashboardEnv {
  const db::Query* q = nullptr;                // db::Q when null
  db::Pool* store = nullptr;                   // db::DB when null
  const base::Clock* clock = nullptr;          // the system clock when null
  const agentmux::Manager* agents = nullptr;   // agentmux::DefaultManager() when null
  std::optional<scheduler::Zone> local;        // the zone schedules read offset-less instants in
};

router::HandlerFunc getDashboardSummary(const DashboardEnv& env = {});

}  // namespace orvalis::dashboardapi
