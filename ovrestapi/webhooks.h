#pragma once
// The administrator's webhook routes: list, read, create, change, delete
// and a test send to a webhook that may not be saved yet. Secrets are
// stored encrypted and never answered ("<redacted>" when one is stored);
// a change that sends the marker keeps the stored secret, an empty one
// removes it. The test signs with a stored secret only when asked to with
// the marker, and never sends unsigned when that secret cannot be read.
//
// webhooksRouter runs once on the start-up path; handlers run on any
// request thread and keep no state.

#include <functional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/db/gen.h"
#include "internal/notifier/notifier.h"
#include "restframe/router/router.h"

namespace orvalis::ovrestapi {

struct WebhooksEnv {
  const db::Query* q = &db::Q;
  const base::Clock* clock = &base::SystemClock();
  // One signed POST; a sender on the real network when empty.
  std::function<base::Status(const notifier::WebhookConfig&, const std::string& event, const base::OrderedJson& payload)>
      sendWebhook;
};

// The group "/webhooks", every route behind the administrator check.
void webhooksRouter(router::Router& r, WebhooksEnv env = {});

}  // namespace orvalis::ovrestapi
