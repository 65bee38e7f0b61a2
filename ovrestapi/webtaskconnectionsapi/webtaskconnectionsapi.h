#pragma once
// The web-task connection resource of the REST API: Register adds the route
// group "/connections/webtask" (list, read, create, edit, delete and
// duplicate connections; probe a stored connection or unsaved settings with
// one GET of the base address). Secrets of the authentication configuration
// are stored encrypted and answered as "<redacted>". The routes belong
// behind the session check; every signed-in user may call every route.
//
// Handlers keep no state; they read and write the store and probe through
// the runners named by their Env, which start-up leaves at its defaults (the
// process-wide query set, the system clock, one probe HTTP client with
// default options, the agent runners of the process-wide agent registry).
// Handlers run on the HTTP worker threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/db/gen.h"
#include "internal/webtaskrun/local_runner.h"
#include "restframe/router/router.h"

namespace orvalis::webtaskconnectionsapi {

struct Env {
  db::Query* q = nullptr;              // db::Q when null
  const base::Clock* clock = nullptr;  // the system clock when null
  // The client of probes from the server; one with default options when null.
  std::shared_ptr<webtaskrun::Client> client;
  // The runner of a probe through an agent; webtaskrun::AgentRunner when empty.
  std::function<std::unique_ptr<webtaskrun::WebTaskRunner>(const std::string& agentID)> agentRunner;
};

void Register(router::Router& r, const Env& env = {});

// A loose integer member: absent or null give `def`; true 1, false 0; a
// number its integer part (toward zero); a text the decimal integer at its
// start (after blanks, with a sign). Anything else, a number outside int64
// and digits that overflow give `def`.
std::int64_t AnyToI64(const base::Json* value, std::int64_t def);

// The answer form of a row: secrets read "<redacted>", a password in the
// base address "***".
base::Json MapWebtaskConnection(const db::models::WebtaskConnection& row);

}  // namespace orvalis::webtaskconnectionsapi
