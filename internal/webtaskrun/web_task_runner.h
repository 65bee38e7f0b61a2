#pragma once
// WebTaskRunner sends one HTTP request of a web-task step and returns the
// response as a WebTaskResult. Two forms exist: LocalRunner sends from this
// server (local_runner.h), AgentRunner asks a connected remote agent to send
// it (agent_runner.h). A runner only transports: any HTTP status is a result,
// never an error.
//
// Runners keep no per-call state; Execute may be called from any thread, also
// on one runner from several threads at once.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace orvalis::webtaskrun {

// Request headers, name to value, names as the caller wrote them.
using HeaderMap = std::map<std::string, std::string>;
// Response headers, canonical name to every value in the order received.
using ResponseHeaderMap = std::map<std::string, std::vector<std::string>>;

// Response bodies are kept in memory and stored with the step, so they are
// cut here; the total size is still counted.
inline constexpr std::size_t kDefaultMaxBodyBytes = 10 * 1024 * 1024;

struct WebTaskResult {
  int StatusCode = 0;
  ResponseHeaderMap ResponseHeaders;
  // The body up to the runner's bound; ResponseBodySize tells whether it was cut.
  std::string ResponseBody;
  // Local form: from just before sending until the final response head
  // arrived (redirects included, the body not); agent form: the agent's report.
  base::Duration Latency{};
  std::string RequestURL;
  std::string RequestMethod;
  std::optional<HeaderMap> RequestHeaders;
  std::optional<std::string> RequestBody;
  // Every body byte received, also those beyond the bound.
  std::int64_t ResponseBodySize = 0;
};

class WebTaskRunner {
 public:
  virtual ~WebTaskRunner() = default;

  // Sends `method` (empty: GET) to `url` with `headers` and `body`. A
  // `timeout` greater than zero bounds the whole exchange on top of `ctx`.
  // `credential_header` names the header that carries the connection's
  // credential (empty when none): it is not sent after a redirect to another
  // origin, like Authorization and cookies.
  base::Result<WebTaskResult> Execute(const base::Context& ctx, std::string_view method, std::string_view url,
                                      const std::optional<HeaderMap>& headers,
                                      const std::optional<std::string>& body, base::Duration timeout,
                                      std::string_view credential_header = {}) const {
    return Send(ctx, method, url, headers, body, timeout, credential_header);
  }

 protected:
  virtual base::Result<WebTaskResult> Send(const base::Context& ctx, std::string_view method, std::string_view url,
                                           const std::optional<HeaderMap>& headers,
                                           const std::optional<std::string>& body, base::Duration timeout,
                                           std::string_view credential_header) const = 0;
};

// The conventional MIME form of a header name ("content-type" ->
// "Content-Type"); a name with a space or another byte not allowed in header
// names comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Checks what both forms must refuse before anything is sent: a method that
// is not a token, a URL that is not http or https, header names that are not
// tokens and values holding CR, LF or NUL (they would split the request).
// The error reads "create request: ...".
base::Status ValidateRequest(std::string_view method, std::string_view url, const std::optional<HeaderMap>& headers);

// The status line's text of `code`: the code and its standard reason phrase
// ("404 Not Found"), from a table because HTTP/2 sends no phrase; an
// unknown code gives the code alone.
std::string StatusText(int code);

}  // namespace orvalis::webtaskrun
