#pragma once
// The shell connection resource of the REST API: shellConnectionsRouter
// registers the ten /shell routes (list, read, create, edit, delete,
// duplicate, clear one secret, generate a key pair, and the two connection
// tests). They belong behind the session check; every signed-in user may
// call every route.
//
// Handlers keep no state: they read and write the store named by their
// env, which start-up leaves at its defaults (the process-wide query set and
// the system clock) and tests point at their own. Handlers run on the HTTP
// worker threads; a connection test holds its thread for at most 10 s.

#include "internal/base/clock.h"
#include "internal/db/gen.h"
#include "restframe/router/router.h"

namespace orvalis::ovrestapi {

struct ShellConnectionsEnv {
  db::Query* q = nullptr;              // db::Q when null
  const base::Clock* clock = nullptr;  // the system clock when null
};

void shellConnectionsRouter(router::Router& r, const ShellConnectionsEnv& env = {});

}  // namespace orvalis::ovrestapi
