#pragma once
// Inside the database connection resource: the environment with its
// defaults filled in, the request body, and the handlers of the tests.

#include <optional>
#include <string>

#include "internal/base/error.h"
#include "ovrestapi/connections.h"
#include "restframe/router/request_context.h"

namespace orvalis::ovrestapi {

struct connectionsDeps {
  db::Query* q;
  const base::Clock* clock;
  std::function<std::unique_ptr<sqlrunner::SQLRunner>(const std::string&)> sqlRunner;

  base::Time Now() const { return clock->Now(); }
};

struct dbConnPayload {
  std::optional<std::int64_t> id;
  std::optional<std::string> name;
  std::optional<std::string> driver;
  std::optional<std::string> dsn;
  std::optional<std::string> description;
  std::optional<bool> auto_check_enabled;
  std::optional<std::int64_t> auto_check_seconds;
  std::optional<std::string> agent_uuid;
  std::optional<std::string> alert_emails;
  std::optional<std::string> alert_phones;
  std::optional<bool> notify_on_failure;
  std::optional<bool> enabled;
};
base::Result<dbConnPayload> decodeDbConnPayload(const router::Request& request);

// The stored address in plain text; the empty text for none. A stored
// address that cannot be decrypted is an error.
base::Result<std::string> storedDSN(const db::models::DbConnection& row);

void testConnection(router::RequestContext& c, const connectionsDeps& d);
void testConnectionFromDraft(router::RequestContext& c, const connectionsDeps& d);

}  // namespace orvalis::ovrestapi
