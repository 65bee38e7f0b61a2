#pragma once
// The web-task action resource of the REST API: Register adds the route
// group "/actions/webtask" (list, read, create, replace, switch on and off,
// delete, and dry-run unsaved steps against a stored web-task connection).
// Actions are `actions` rows of type "webtask" with their steps in
// `webtask_action_steps`; writes act on web-task rows only, and create and
// replace store the action with all its steps or nothing. The routes belong
// behind the session check; every signed-in user may call every route.
//
// Handlers keep no state; they run on the HTTP worker threads and read and
// write the store named by their Env (the process-wide query set and the
// system clock by default).

#include "internal/base/clock.h"
#include "internal/db/gen.h"
#include "restframe/router/router.h"

namespace orvalis::webtaskactionsapi {

struct Env {
  db::Query* q = nullptr;              // db::Q when null
  const base::Clock* clock = nullptr;  // the system clock when null
};

void Register(router::Router& r, const Env& env = {});

}  // namespace orvalis::webtaskactionsapi
