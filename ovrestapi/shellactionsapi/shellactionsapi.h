#pragma once
// The shell action resource of the REST API: Register adds the route group
// "/shell" with the eight "/shell/actions" routes (list, read, create,
// replace, switch on or off and delete shell actions with their steps;
// check a script with a POSIX shell's no-execute mode; dry-run unsaved steps
// against a stored shell connection). Only actions of the shell kind are
// seen. Every signed-in user may call every route.
//
// Handlers keep no state: they read and write the store named by their Env,
// which start-up leaves at its defaults (the process-wide query set and the
// system clock) and tests point at their own. Handlers run on the HTTP
// worker threads; a syntax check holds its thread for at most 10 s, a dry
// run until its steps end or the client goes away.

#include "internal/base/clock.h"
#include "internal/db/gen.h"
#include "restframe/router/router.h"

namespace orvalis::shellactionsapi {

struct Env {
  db::Query* q = nullptr;              // db::Q when null
  const base::Clock* clock = nullptr;  // the system clock when null
};

void Register(router::Router& r, const Env& env = {});

}  // namespace orvalis::shellactionsapi
