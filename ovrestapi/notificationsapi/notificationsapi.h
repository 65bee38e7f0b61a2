#pragma once
// The signed-in user's notification inbox over REST: the newest items with
// the unseen count, a paged and filtered list, and marking items as seen or
// removed. Every call acts only on the caller's own recipient rows; there
// is no administrator check. notificationsRouter registers the four routes
// behind the session check; handlers keep no state and run on the HTTP
// worker threads.

#include "internal/notify/notifications.h"
#include "restframe/router/router.h"

namespace orvalis::notificationsapi {

// `notifications` null: the server's (notify::DefaultNotifications()).
void notificationsRouter(router::Router& r, const notify::Notifications* notifications = nullptr);

}  // namespace orvalis::notificationsapi
