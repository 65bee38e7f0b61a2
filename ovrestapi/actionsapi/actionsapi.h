#pragma once
// The SQL action resource of the REST API: Register puts the eight
// "/actions" routes on the signed-in router (list, read, create, replace,
// switch on or off and delete SQL actions with their steps; check one
// step's SQL for syntax; dry-run unsaved steps against a stored database
// connection). Every signed-in user may call every route.
//
// Handlers keep no state: they read and write the store named by their Env,
// which start-up leaves at its defaults (the process-wide query set and the
// system clock) and tests point at their own. Handlers run on the HTTP
// worker threads; a dry run holds its thread until its steps end or the
// client goes away.

#include "internal/base/clock.h"
#include "internal/db/gen.h"
#include "restframe/router/router.h"

namespace orvalis::actionsapi {

struct Env {
  db::Query* q = nullptr;              // db::Q when null
  const base::Clock* clock = nullptr;  // the system clock when null
};

void Register(router::Router& r, const Env& env = {});

}  // namespace orvalis::actionsapi
