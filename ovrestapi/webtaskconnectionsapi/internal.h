#pragma once
// Inside the web-task connection resource: the environment with its
// defaults filled in, the request body, the target rules shared by edits and
// probes, and the probe handlers.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "ovrestapi/webtaskconnectionsapi/webtaskconnectionsapi.h"
#include "restframe/router/request_context.h"

namespace orvalis::webtaskconnectionsapi {

struct deps {
  db::Query* q;
  const base::Clock* clock;
  std::shared_ptr<webtaskrun::Client> client;
  std::function<std::unique_ptr<webtaskrun::WebTaskRunner>(const std::string&)> agentRunner;

  base::Time Now() const { return clock->Now(); }
};

struct webtaskConnPayload {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> base_url;
  std::optional<std::string> auth_type;
  std::optional<base::Json> auth_config;
  std::optional<std::string> agent_uuid;
  std::optional<base::Json> auto_check_enabled;  // any JSON type
  std::optional<base::Json> auto_check_seconds;  // any JSON type
  std::optional<std::string> alert_emails;
  std::optional<std::string> alert_phones;
  std::optional<bool> notify_on_failure;
  std::optional<bool> enabled;
};
base::Result<webtaskConnPayload> decodeWebtaskConnPayload(const router::Request& request);

// Whether two base addresses name one origin (scheme, host ignoring case,
// port with its default); an address that does not read names none.
bool sameOrigin(std::string_view a, std::string_view b);

// `sent` as a base address to store or probe: a password sent back as "***"
// becomes the stored one when scheme, host and port are the stored ones, and
// is dropped otherwise.
std::string keepBasePassword(const std::string& sent, const std::optional<std::string>& stored);

void testWebtaskConnection(router::RequestContext& c, const deps& d);
void testWebtaskConnectionFromDraft(router::RequestContext& c, const deps& d);

}  // namespace orvalis::webtaskconnectionsapi
