/*
 * Stores functions that forward to the sign-in objects; nothing is served or registered until the
 * server calls them. They capture the objects by reference, so each call reaches the live object.
 */
#include "ovrestapi/signin.h"

#include "ovrestapi/apiutil/apiutil.h"

namespace orvalis::ovrestapi {

void WireSignIn(ServerDeps& deps, Auth& auth, AdminCodes& codes, Initializer& init) {
  // A reference, so the assignments below land in the caller's deps, which has to be wired before
  // it is moved into the server.
  RouteGroups& g = deps.routes;
  g.authRouter = [&auth, &codes](router::Router& r) {
    r.GET("/auth/settings/:code", {[&codes](router::RequestContext& c) { codes.authAdminCode(c); }});
    r.POST("/auth/login", {[&auth](router::RequestContext& c) { auth.userLogin(c); }});
  };
  g.AuthGinMiddleware = [&auth](router::RequestContext& c) { auth.AuthGinMiddleware(c); };
  g.adminFunc = apiutil::adminFunc();
  g.initialize = [&init](router::RequestContext& c) { init.initialize(c); };
  g.finalizeInitialization = [&init](router::RequestContext& c) { init.finalizeInitialization(c); };
  g.logout = [&auth](router::RequestContext& c) { auth.logout(c); };
  deps.streamIdentity = [&auth](const router::RequestContext& c) { return auth.streamIdentity(c); };
}

}  // namespace orvalis::ovrestapi
