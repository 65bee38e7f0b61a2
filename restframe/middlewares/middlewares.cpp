/*
 * Wraps requests in handlers that guard, label and log them. Each maker returns a closure over the
 * request context. Recovery and the logger call Next and so surround the rest of the chain, while
 * the cross-origin and no-cache handlers edit headers and return. Text bound for the log first
 * passes the masking helpers: MaskedBody parses the body, Mask walks the tree and RedactAll blanks
 * whole subtrees. Recovery builds its own report with SafeHeaders and writes it to standard error,
 * not to the logger.
 */
#include "restframe/middlewares/middlewares.h"

#include <cstdio>
#include <exception>

#include "internal/base/text.h"

namespace orvalis::middlewares {

namespace {

constexpr std::string_view kEpoch = "Thu, 01 Jan 1970 00:00:00 GMT";

struct HeaderPair {
  std::string_view name;
  std::string_view value;
};

constexpr HeaderPair kNoCacheHeaders[] = {
    {"Cache-Control", "no-cache, no-store, no-transform, must-revalidate, private, max-age=0"},
    {"Pragma", "no-cache"},
    {"X-Accel-Expires", "0"},
    {"Expires", kEpoch},
};

constexpr std::string_view kEtagHeaders[] = {"ETag",     "If-Modified-Since", "If-Match",
                                             "If-None-Match", "If-Range", "If-Unmodified-Since"};

// Member names whose values never reach the log: besides passwords, secrets,
// tokens and keys, data source names (they carry database passwords) and
// header values (authorization, custom secret headers).
constexpr std::string_view kSecretWords[] = {"password", "secret", "token", "key",
                                             "dsn",      "authorization", "cookie", "header_value"};
// Members whose whole content is header or credential material.
constexpr std::string_view kSecretContainers[] = {"headers", "auth_config"};

constexpr std::string_view kRedacted = "<redacted>";
// The closing slash matters: "/auth/settings" alone is logged as it is, while "/auth/settings/abc"
// is logged as "/auth/settings/<redacted>".
constexpr std::string_view kAdminCodePath = "/auth/settings/";

// Substring search, so the caller must pass lower-case text. "apikey" and "db_password" match, and
// so does "monkey", because it contains "key".
bool NamesSecret(std::string_view lowered) {
  for (auto w : kSecretWords) {
    if (lowered.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Blanks the scalars but keeps the shape, so the log still shows which members were sent:
// {"X-A":"v","X-B":null} becomes {"X-A":"<redacted>","X-B":null}.
void RedactAll(base::Json& v) {
  if (v.is_object() || v.is_array()) {
    for (auto& item : v) RedactAll(item);
  } else if (!v.is_null()) {
    v = kRedacted;
  }
}

// Masks in place by member name. Containers are tested first and by whole name, since "headers"
// holds none of the secret words and its members may have harmless names. A secret name replaces
// its entire value, be it an object, a list or null; other values are searched further down, so
// {"user":{"apiKey":"x","n":1}} keeps n and loses only apiKey.
void Mask(base::Json& v) {
  if (v.is_array()) {
    for (auto& item : v) Mask(item);
    return;
  }
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string name = base::ToLower(it.key());
    bool container = false;
    for (auto c : kSecretContainers) container = container || name == c;
    if (container) {
      RedactAll(it.value());
    } else if (NamesSecret(name)) {
      it.value() = kRedacted;
    } else {
      Mask(it.value());
    }
  }
}

// Header names are case-insensitive, so they are compared in lower case but printed as they were
// received.
std::string SafeHeaders(const router::HeaderList& headers) {
  std::string out;
  for (const auto& f : headers.fields()) {
    std::string lowered = base::ToLower(f.name);
    bool secret = lowered == "cookie" || lowered == "authorization" || lowered == "proxy-authorization";
    out += "  " + f.name + ": " + (secret ? std::string(kRedacted) : f.value) + "\n";
  }
  return out;
}

}  // namespace

router::HandlerFunc Recovery() {
  return [](router::RequestContext& c) {
    try {
      c.Next();
    } catch (...) {
      // Takes no argument because it reads the exception being handled, so it has to run inside
      // this catch block.
      std::string what = log::CurrentExceptionText();
      std::string report = "[Recovery] panic recovered:\n" + c.request().method + " " + c.request().path + "\n" +
                           SafeHeaders(c.request().headers) + what + "\n";
      // Written by length rather than as a format string, so a percent sign or a zero byte in the
      // path or a header goes out unchanged.
      std::fwrite(report.data(), 1, report.size(), stderr);
      std::fflush(stderr);
      auto& res = c.response();
      // Drops what the handler prepared before it threw; an old Content-Length would contradict
      // the empty body. Other headers already set on the response stay.
      res.headers.Remove("Content-Type");
      res.headers.Remove("Content-Length");
      res.body.clear();
      res.StartStream(nullptr);
      c.AbortWithStatus(500);
    }
  };
}

std::string RequestOrigin(const router::Request& request) {
  return std::string(request.tls ? "https://" : "http://") + std::string(request.headers.Get("Host"));
}

router::HandlerFunc CORSMiddleware(std::vector<std::string> allowed_origins) {
  return [allowed = std::move(allowed_origins)](router::RequestContext& c) {
    const auto& req = c.request();
    auto& h = c.response().headers;
    std::string_view origin = req.headers.Get("Origin");
    if (!origin.empty()) {
      bool ok = origin == RequestOrigin(req);
      for (const auto& a : allowed) ok = ok || origin == a;
      if (ok) h.Set("Access-Control-Allow-Origin", origin);
    }
    h.Set("Access-Control-Max-Age", "600");
    h.Set("Access-Control-Allow-Methods", "POST, GET, PUT, DELETE, PATCH");
    h.Set("Access-Control-Expose-Headers", "*");
    // Echoes the list the browser asked for, because browsers take "*" literally for requests with
    // credentials.
    std::string_view asked = req.headers.Get("Access-Control-Request-Headers");
    h.Set("Access-Control-Allow-Headers", asked.empty() ? std::string_view("*") : asked);
    h.Set("Access-Control-Allow-Credentials", "true");
    // Comes last so that the preflight answer carries the headers set above; aborting keeps later
    // handlers from seeing the OPTIONS request.
    if (req.method == "OPTIONS") {
      c.response().body.clear();
      c.AbortWithStatus(200);
    }
  };
}

router::HandlerFunc NoCache() {
  return [](router::RequestContext& c) {
    // Without these headers a later handler has no condition to answer with 304, so the client
    // gets the full content.
    for (auto name : kEtagHeaders) c.request().headers.Remove(name);
    for (const auto& [name, value] : kNoCacheHeaders) c.response().headers.Set(name, value);
  };
}

// The order of the checks matters. Uploads are recognised by prefix, as a boundary parameter
// follows the type, and are never parsed. Only a JSON object is masked member by member; a list
// such as [{"password":"x"}] falls through to the text search and is redacted as a whole.
std::string MaskedBody(std::string_view content_type, std::string_view body) {
  if (content_type.starts_with("multipart/form-data")) return "multipart/form-data";
  if (body.empty()) return "";
  if (auto parsed = base::ParseJson(body); parsed && parsed->is_object()) {
    Mask(*parsed);
    return base::DumpJson(*parsed);
  }
  if (NamesSecret(base::ToLower(body))) return std::string(kRedacted);
  return std::string(body);
}

namespace {

// Copies the request's fields before Next, since later handlers may change the request, and reads
// the status after it, once the answer is known.
void LogRequest(const RequestLoggerConfig& config, router::RequestContext& c) {
  if (config.LogLevel == kRequestLogOff) return;
    const auto& req = c.request();
    std::string method = req.method;
    // Admin login codes travel in the path: never into the log.
    std::string path = req.path.starts_with(kAdminCodePath) ? std::string(kAdminCodePath) + "<redacted>" : req.path;
    std::int64_t length = req.ContentLength();
    std::string referrer(req.headers.Get("Referer"));
    std::string useragent(req.headers.Get("User-Agent"));
    // The body is already in memory; only the masked form is kept for the record.
    bool wanted = !(method == "GET" && !config.LogGetRequests) &&
                  log::Logger().Enabled(static_cast<log::Level>(config.LogLevel));
    // Masking parses and rewrites the whole body, so it is skipped when no record will be written.
    std::string body = wanted ? MaskedBody(req.headers.Get("Content-Type"), req.body) : std::string();
    // An exception leaving Next passes straight through, and then no record is written for the
    // request.
    c.Next();
    if (!wanted) return;
    log::Logger().Log(static_cast<log::Level>(config.LogLevel), "HTTP request",
                      {{"method", method},
                       {"path", path},
                       {"status", c.response().status},
                       {"length", length},
                       {"referrer", referrer},
                       {"useragent", useragent},
                       {"body", body}});
}

}  // namespace

router::HandlerFunc RequestLoggerWithConfig(RequestLoggerConfig config) {
  return [config](router::RequestContext& c) { LogRequest(config, c); };
}

// The closure keeps references, so both atomics must outlive the returned handler. Each is loaded
// once per request, which keeps one request's settings steady while they are being changed.
router::HandlerFunc RequestLoggerWithDynamicConfig(const std::atomic<bool>& log_get_requests,
                                                   const std::atomic<int>& log_level) {
  return [&log_get_requests, &log_level](router::RequestContext& c) {
    LogRequest({log_get_requests.load(), log_level.load()}, c);
  };
}

}  // namespace orvalis::middlewares
