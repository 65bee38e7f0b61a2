#pragma once
// The database connection resource of the REST API: connectionsRouter
// registers the eight /connections routes (list, read, create, edit, delete
// and duplicate connections; test a stored connection or the unsaved
// settings of the editor). Addresses are stored encrypted and answered only
// as a masked copy. The routes belong behind the session check; every
// signed-in user may call every route.
//
// Handlers keep no state: they read and write the store and run tests
// through the SQL runners named by their ConnectionsEnv, which start-up
// leaves at its defaults (the process-wide query set, the system clock, the
// local runner and the agent runners of the process-wide agent registry) and
// tests point at their own. Handlers run on the HTTP worker threads.

#include <functional>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/db/gen.h"
#include "internal/sqlrunner/runner.h"
#include "restframe/router/router.h"

namespace orvalis::ovrestapi {

struct ConnectionsEnv {
  db::Query* q = nullptr;             // db::Q when null
  const base::Clock* clock = nullptr;  // the system clock when null
  // The runner of a test: for a non-empty agent id that agent's runner, for
  // an empty one the server's own. sqlrunner's runners when empty.
  std::function<std::unique_ptr<sqlrunner::SQLRunner>(const std::string& agentID)> sqlRunner;
};

void connectionsRouter(router::Router& r, const ConnectionsEnv& env = {});

}  // namespace orvalis::ovrestapi
