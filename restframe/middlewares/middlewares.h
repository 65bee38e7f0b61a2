#pragma once
// The frame's global middlewares: recovery, cross-origin headers, the
// request logger and no-cache. Each maker returns a middleware that keeps no
// per-request state outside the request, so one instance serves every
// connection concurrently.

#include <atomic>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/log/log.h"
#include "restframe/router/request_context.h"

namespace orvalis::middlewares {

// Catches whatever escapes the rest of the chain, writes it to standard
// error (cookie and authorization values masked) and answers 500 with no
// body; the server goes on.
router::HandlerFunc Recovery();

// The request's own origin: the listener's scheme and the Host header.
std::string RequestOrigin(const router::Request& request);

// Allow-Origin only for the request's own origin or one of `allowed_origins`
// (exact "scheme://host[:port]" texts); OPTIONS is answered 200 at once.
router::HandlerFunc CORSMiddleware(std::vector<std::string> allowed_origins = {});

// Strips the conditional request headers and sets the no-cache headers.
router::HandlerFunc NoCache();

// The level value that switches the request logger off.
inline constexpr int kRequestLogOff = 100;

struct RequestLoggerConfig {
  bool LogGetRequests = false;
  int LogLevel = 0;  // a log::Level value, or kRequestLogOff
};

router::HandlerFunc RequestLoggerWithConfig(RequestLoggerConfig config);
// Reads both values at every request, so a change applies to the next one.
router::HandlerFunc RequestLoggerWithDynamicConfig(const std::atomic<bool>& log_get_requests,
                                                   const std::atomic<int>& log_level);

// The body as the request log shows it: a JSON object with secret members
// masked at any depth, or the raw text ("<redacted>" as a whole when it
// mentions a secret).
std::string MaskedBody(std::string_view content_type, std::string_view body);

}  // namespace orvalis::middlewares
