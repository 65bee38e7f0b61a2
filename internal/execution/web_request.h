#pragma once
// One web-task step's request as job runs and dry runs send it: the URL
// joined to the connection's base address, headers and body with the run's
// variables written in, and the connection's credential added when the URL
// lies at the connection's own base address. Pure; any thread.

#include <optional>
#include <string>

#include "internal/db/models/models.h"
#include "internal/execution/values.h"
#include "internal/webtaskrun/request.h"

namespace orvalis::execution {

struct WebRequest {
  std::string url;
  webtaskrun::HeaderMap headers;
  std::optional<std::string> body;
  std::string credential_header;  // the header the authentication set, or empty
};

// Also logs "Executing Web Task" with the URL masked.
WebRequest BuildWebRequest(const db::models::WebtaskConnection& conn,
                           const std::optional<webtaskrun::Credentials>& credentials,
                           const db::models::WebtaskActionStep& step, const Vars& vars);

}  // namespace orvalis::execution
