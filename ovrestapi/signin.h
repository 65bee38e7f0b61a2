#pragma once
// Puts sign-in into the route table: the code and password sign-ins on the
// anonymous routes, the session middleware, the admin check, first-run
// setup, logout and the event streams' caller identity.

#include "ovrestapi/admin_code.h"
#include "ovrestapi/auth.h"
#include "ovrestapi/initialize.h"
#include "ovrestapi/server.h"

namespace orvalis::ovrestapi {

// The three must outlive the server.
void WireSignIn(ServerDeps& deps, Auth& auth, AdminCodes& codes, Initializer& init);

}  // namespace orvalis::ovrestapi
