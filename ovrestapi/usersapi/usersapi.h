#pragma once
// The account routes: administrators list, create, edit, reset and delete
// accounts (the last administrator is protected); every signed-in user
// reads and edits their own profile and password. Sessions are reached only
// through the hooks, so this package needs no sign-in code of its own.
// Affected accounts hear of a change on their own event streams
// ("userUpdate", then "logout" where their sessions end).
//
// Register runs on the start-up path; the handlers run on any request
// thread and keep no state besides the hooks.

#include <cstdint>
#include <functional>

#include "internal/db/gen.h"
#include "internal/db/models/models.h"
#include "restframe/router/router.h"
#include "ssebroker/broker.h"

namespace orvalis::usersapi {

struct Hooks {
  // The administrator wrapper (apiutil::adminFunc).
  std::function<router::HandlerFunc(router::HandlerFunc)> WrapAdmin;
  // A new session key, token and cookie for the account, replacing the
  // caller's key; answers only on failure, and then returns false.
  std::function<bool(router::RequestContext&, const db::models::OvUser&)> RefreshAuthCookie;
  // Raises the caller's session version and logs the caller out (answers).
  std::function<void(router::RequestContext&)> FullLogout;
  // Drops every session key of the account and closes its streams.
  std::function<void(std::int64_t userID)> RevokeUserAuthKeys;
  // The activity readers; a route without its handler is not registered.
  router::HandlerFunc getAllUserActivity;
  router::HandlerFunc getMyActivity;
  const db::Query* q = &db::Q;
  ssebroker::Broker* broker = &ssebroker::DefaultBroker();
};

// The eleven routes, in their fixed order.
void Register(router::Router& app, Hooks h);

}  // namespace orvalis::usersapi
