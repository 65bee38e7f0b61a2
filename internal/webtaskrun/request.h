#pragma once
// The parts of a web-task request that come from its connection rather than
// its step: joining a step URL to the base address, the authentication
// header, and the form of a URL that may be written to the log. Pure
// functions; callable from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/base64.h"

#include "internal/webtaskrun/web_task_runner.h"

namespace orvalis::webtaskrun {

// The step URL joined to the connection's base address: unless `base_url`
// is empty or `url` begins with "http" in any case, the base without one
// trailing "/", then "/", then the URL without one leading "/".
std::string JoinBaseURL(std::string_view base_url, std::string_view url);

// The members of a connection's authentication config, secrets already
// decrypted by the caller; a member that is missing or not text is empty.
struct Credentials {
  std::string username{};
  std::string password{};
  std::string token{};
  std::string header_name{};
  std::string header_value{};
};

// Sets the header that `auth_type` (compared without regard to case) makes
// from `credentials`: "basic" and "bearer" set Authorization, "header" sets
// `header_name` when it is not empty; "none", other types and absent
// credentials set nothing. A step header of the same name in any case is
// replaced, so the credential is the one value sent. Returns the name of the
// header set, or empty text.
std::string ApplyAuthentication(HeaderMap& headers, std::string_view auth_type,
                                const std::optional<Credentials>& credentials);

// `url` as it may appear in a log line: without user info, and with every
// query value replaced by "***" (tokens often travel in the query).
std::string LogURL(std::string_view url);

// Whether the connection's credential may go with a request to `url`: a
// step may name an absolute URL, and the credential belongs to the origin
// (scheme, host, port) of the connection's base address. Without a base
// address the step's URL is the connection's only target.
bool CredentialMayGoTo(std::string_view base_url, std::string_view url);

using base::Base64Encode;

}  // namespace orvalis::webtaskrun
