#pragma once
// The activity routes of the REST API: the unified feed GET /activity and
// its export GET /activity/export (CSV, PDF or HTML), registered by
// activityRouter behind the session check for every signed-in user, and the
// per-user lists GET /me/activity and GET /settings/users/activity, which
// the user routes register (the second behind their admin check).
//
// Handlers keep no state and run on the HTTP worker threads. ActivityEnv
// names what they read; start-up leaves it at its defaults (the process's
// store, the system clock, the server's local zone) and tests point it at
// their own.

#include <optional>

#include "internal/base/clock.h"
#include "internal/db/gen.h"
#include "internal/db/sqlite.h"
#include "internal/scheduler/zone.h"
#include "restframe/router/router.h"

namespace orvalis::activityapi {

struct ActivityEnv {
  const db::Query* q = nullptr;        // db::Q when null
  db::Pool* store = nullptr;           // db::DB when null
  const base::Clock* clock = nullptr;  // the system clock when null
  std::optional<scheduler::Zone> local;  // the server's local zone when unset (report times)
};

// GET /me/activity: the caller's own rows (query `limit`).
router::HandlerFunc getMyActivity(const ActivityEnv& env = {});
// GET /settings/users/activity: everybody's rows, or one user's (query
// `limit`, `user_id`); the caller puts the admin check in front.
router::HandlerFunc getAllUserActivity(const ActivityEnv& env = {});

// GET /activity and GET /activity/export.
void activityRouter(router::Router& r, const ActivityEnv& env = {});

}  // namespace orvalis::activityapi
