#include "internal/webtaskrun/local_runner.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>

#include "internal/base/text.h"
#include "internal/webtaskrun/request.h"

namespace orvalis::webtaskrun {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
// How many idle transfer handles (and their connections) a client keeps.
constexpr std::size_t kMaxIdleHandles = 8;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one hop of the exchange received. Filled by libcurl's callbacks on
// the calling thread.
struct Received {
  std::size_t max_body = 0;
  // When set, the final response's body goes here instead of `body`.
  const BodySink* sink = nullptr;
  bool follows_redirects = false;
  std::optional<base::Error> sink_error;
  std::string body;
  std::int64_t body_size = 0;
  ResponseHeaderMap headers;
  std::string last_header;
  long status = 0;
  bool head_done = false;
  SteadyClock::time_point head_at{};
};

std::string_view TrimLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& r = *static_cast<Received*>(user);
  std::size_t n = size * count;
  if (r.head_done) return n;  // trailers are not response headers
  std::string_view line = TrimLine(std::string_view(data, n));
  if (line.starts_with("HTTP/")) {
    // A new head begins (after an interim 1xx one): only the last counts.
    r.headers.clear();
    r.last_header.clear();
    r.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        r.status = r.status * 10 + (line[i] - '0');
      }
    }
    return n;
  }
  if (line.empty()) {
    if (r.status < 100 || r.status >= 200 || r.status == 101) {
      r.head_done = true;
      r.head_at = SteadyClock::now();
    }
    return n;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !r.last_header.empty()) {
    auto& values = r.headers[r.last_header];
    values.back() += ' ';
    values.back() += base::TrimSpace(line);
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  auto name = CanonicalHeaderKey(line.substr(0, colon));
  r.headers[name].emplace_back(base::TrimSpace(line.substr(colon + 1)));
  r.last_header = std::move(name);
  return n;
}

bool IsRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& r = *static_cast<Received*>(user);
  std::size_t n = size * count;
  r.body_size += static_cast<std::int64_t>(n);
  if (r.sink != nullptr) {
    // The body of a redirect that is about to be followed is nobody's content.
    if (r.follows_redirects && IsRedirectStatus(r.status)) return n;
    if (auto ok = (*r.sink)(static_cast<int>(r.status), std::string_view(data, n)); !ok) {
      r.sink_error = ok.error();
      return 0;  // libcurl ends the transfer with a write error
    }
    return n;
  }
  if (r.body.size() < r.max_body) r.body.append(data, std::min(n, r.max_body - r.body.size()));
  return n;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A parsed absolute URL. libcurl sends it as parsed (spaces encoded), so the
// text is parsed once per hop; its scheme and origin are read only when a
// redirect needs them.
struct Target {
  std::unique_ptr<CURLU, CurlUrlDeleter> url;

  std::string Part(CURLUPart which, unsigned flags = 0) const {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return {};
    std::string out(value);
    curl_free(value);
    return out;
  }
  std::string Scheme() const { return base::ToLower(Part(CURLUPART_SCHEME)); }
  std::string Origin() const {
    return Scheme() + "://" + base::ToLower(Part(CURLUPART_HOST)) + ":" + Part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  }
};

base::Result<Target> ParseTarget(std::string_view url) {
  Target t{std::unique_ptr<CURLU, CurlUrlDeleter>(curl_url())};
  if (t.url == nullptr) return base::Fail("parse url: out of memory");
  std::string text(url);
  // Spaces are common in hand-written step URLs; send them encoded.
  CURLUcode rc = curl_url_set(t.url.get(), CURLUPART_URL, text.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE);
  if (rc != CURLUE_OK) return base::Fail(std::string("parse url: ") + curl_url_strerror(rc));
  return t;
}

struct Hop {
  std::string method;  // never empty
  Target target;
  std::map<std::string, std::string> headers;  // canonical name to value
  std::optional<std::string> body;
};

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::unique_ptr<curl_slist, SlistDeleter> HeaderList(const Hop& hop) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : hop.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // The runner adds no header of its own: switch off libcurl's defaults.
  for (const char* own : {"Accept", "Content-Type", "Expect"}) {
    if (!hop.headers.contains(own)) list = curl_slist_append(list, (std::string(own) + ":").c_str());
  }
  return std::unique_ptr<curl_slist, SlistDeleter>(list);
}

bool SendsEmptyBody(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

}  // namespace

struct Client::Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Handles() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Handles() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
};

Client::Client(ClientOptions options) : options_(std::move(options)) { GlobalInit(); }

Client::~Client() = default;

std::unique_ptr<Client::Handles> Client::Take() {
  {
    std::lock_guard lock(idle_lock_);
    if (!idle_.empty()) {
      auto handles = std::move(idle_.back());
      idle_.pop_back();
      return handles;
    }
  }
  return std::make_unique<Handles>();
}

void Client::Give(std::unique_ptr<Handles> handles) {
  std::lock_guard lock(idle_lock_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handles));
}

namespace {

void SetRequestOptions(CURL* e, const ClientOptions& options, const Hop& hop, Received& r, char* errbuf) {
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_CURLU, hop.target.url.get());
  const char* protocols = options.https_only ? "https" : "http,https";
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &r);
  if (!options.ca_pem.empty()) {
    curl_blob blob{const_cast<char*>(options.ca_pem.data()), options.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (hop.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    return;
  }
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  if (hop.body || SendsEmptyBody(hop.method)) {
    static const char kEmpty[] = "";
    const char* data = hop.body ? hop.body->data() : kEmpty;
    curl_off_t size = hop.body ? static_cast<curl_off_t>(hop.body->size()) : 0;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, data);
  }
}

// When the exchange must end: the call's own limit or the context's
// deadline, whichever comes first.
struct Limit {
  const base::Context& ctx;
  std::optional<base::Context::Clock::time_point> deadline;

  std::optional<base::Error> Err() const {
    if (auto err = ctx.Err()) return err;
    if (deadline && base::Context::Clock::now() >= *deadline) return base::Error(std::string(base::kDeadlineExceeded));
    return std::nullopt;
  }
  // Milliseconds to wait at most, rounded up, capped at `cap`.
  int WaitMs(int cap) const {
    auto until = deadline;
    if (auto ctx_deadline = ctx.Deadline(); ctx_deadline && (!until || *ctx_deadline < *until)) until = ctx_deadline;
    if (!until) return cap;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - base::Context::Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, cap));
  }
};

// Drives the added transfer until it completes or `limit` ends; a cancel
// wakes the wait at once. Returns libcurl's result for the transfer.
base::Result<CURLcode> Drive(Client::Handles& h, const Limit& limit) {
  CURLM* multi = h.multi;
  std::stop_callback wake(limit.ctx.Token(), [multi] { curl_multi_wakeup(multi); });
  int running = 1;
  while (true) {
    if (auto err = limit.Err()) return base::Fail(*err);
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return base::Fail(curl_multi_strerror(mc));
    if (running == 0) break;
    // Also returns early for libcurl's own timers and for new data.
    int wait_ms = limit.WaitMs(1000);
    mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) return base::Fail(curl_multi_strerror(mc));
  }
  CURLcode rc = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h.easy) rc = msg->data.result;
  }
  return rc;
}

// Runs one hop on `h`. The error is the cause only; the caller adds the
// phase.
base::Status Transfer(Client::Handles& h, const ClientOptions& options, const Limit& limit, const Hop& hop,
                      Received& r) {
  if (auto err = limit.Err()) return base::Fail(*err);
  CURL* e = h.easy;
  char errbuf[CURL_ERROR_SIZE] = {0};
  SetRequestOptions(e, options, hop, r, errbuf);
  auto header_list = HeaderList(hop);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());

  base::Result<CURLcode> rc = base::Fail("start transfer: curl_multi_add_handle failed");
  if (curl_multi_add_handle(h.multi, e) == CURLM_OK) rc = Drive(h, limit);
  curl_multi_remove_handle(h.multi, e);
  // The handle may sit idle in the client: leave it no pointers into this frame.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_CURLU, nullptr);
  if (!rc) return base::Fail(rc.error());
  if (*rc != CURLE_OK) return base::Fail(errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(*rc));
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &r.status);
  if (!r.head_done) {
    r.head_done = true;
    r.head_at = SteadyClock::now();
  }
  return base::Ok();
}

std::optional<std::string> RedirectURL(CURL* e, long status) {
  if (!IsRedirectStatus(status)) return std::nullopt;
  char* location = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) return std::nullopt;
  return std::string(location);
}

// Turns `hop` into the request that follows its `status` redirect to
// `location`. Credentials (these headers and the connection's own) stay with
// the origin they were meant for.
base::Status NextHop(Hop& hop, long status, const std::string& location, std::string_view credential_header,
                     bool https_only) {
  auto next = ParseTarget(location);
  if (!next) return base::Fail(next.error());
  const std::string scheme = next->Scheme();
  if (scheme != "http" && scheme != "https") {
    return base::Fail("unsupported protocol scheme " + base::Quote(scheme));
  }
  if (https_only && scheme != "https") return base::Fail("redirect to " + LogURL(location) + ": must use https");
  if (next->Origin() != hop.target.Origin()) {
    std::set<std::string> dropped = {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"};
    if (!credential_header.empty()) dropped.insert(CanonicalHeaderKey(credential_header));
    std::erase_if(hop.headers, [&](const auto& entry) { return dropped.contains(entry.first); });
  }
  // 307 and 308 repeat the request; the others turn it into a GET without
  // a body (HEAD stays HEAD).
  if (status != 307 && status != 308) {
    if (hop.method != "HEAD") hop.method = "GET";
    hop.body.reset();
  }
  hop.target = std::move(*next);
  return base::Ok();
}

}  // namespace

base::Result<WebTaskResult> LocalRunner::Send(const base::Context& ctx, std::string_view method, std::string_view url,
                                              const std::optional<HeaderMap>& headers,
                                              const std::optional<std::string>& body, base::Duration timeout,
                                              std::string_view credential_header) const {
  return Exchange(ctx, method, url, headers, body, timeout, credential_header, nullptr);
}

base::Result<WebTaskResult> LocalRunner::Stream(const base::Context& ctx, std::string_view url, base::Duration timeout,
                                                const BodySink& sink) const {
  return Exchange(ctx, "GET", url, std::nullopt, std::nullopt, timeout, {}, &sink);
}

base::Result<WebTaskResult> LocalRunner::Exchange(const base::Context& ctx, std::string_view method,
                                                  std::string_view url, const std::optional<HeaderMap>& headers,
                                                  const std::optional<std::string>& body, base::Duration timeout,
                                                  std::string_view credential_header, const BodySink* sink) const {
  if (auto ok = ValidateRequest(method, url, headers); !ok) return base::Fail(ok.error());
  auto target = ParseTarget(url);
  if (!target) return base::Fail(base::Wrap(target.error(), "create request"));

  Hop hop;
  hop.method = method.empty() ? "GET" : std::string(method);
  hop.target = std::move(*target);
  hop.body = body;
  if (headers) {
    for (const auto& [name, value] : *headers) hop.headers[CanonicalHeaderKey(name)] = value;
  }

  // The call's own limit is checked by the transfer loop itself rather than
  // through a derived context: no timer thread has to wake for each request.
  Limit limit{ctx, std::nullopt};
  if (timeout > base::Duration::zero()) {
    limit.deadline = base::Context::Clock::now() + std::chrono::duration_cast<base::Context::Clock::duration>(timeout);
  }

  auto handles = client_->Take();
  Received r;
  auto started = SteadyClock::now();
  for (int redirects = 0;; ++redirects) {
    r = Received{};
    r.max_body = client_->options().max_body_bytes;
    r.sink = sink;
    r.follows_redirects = client_->options().follow_redirects;
    if (auto ok = Transfer(*handles, client_->options(), limit, hop, r); !ok) {
      if (r.sink_error) return base::Fail(*r.sink_error);
      return base::Fail(base::Wrap(ok.error(), r.head_done ? "read response body" : "execute request"));
    }
    if (!client_->options().follow_redirects) break;
    auto next = RedirectURL(handles->easy, r.status);
    if (!next) break;
    if (redirects == kMaxRedirects) {
      return base::Fail(base::Wrap(base::Errorf("stopped after {} redirects", kMaxRedirects), "execute request"));
    }
    if (auto ok = NextHop(hop, r.status, *next, credential_header, client_->options().https_only); !ok) {
      return base::Fail(base::Wrap(ok.error(), "execute request"));
    }
  }
  client_->Give(std::move(handles));

  WebTaskResult result;
  result.StatusCode = static_cast<int>(r.status);
  result.ResponseHeaders = std::move(r.headers);
  result.ResponseBody = std::move(r.body);
  result.ResponseBodySize = r.body_size;
  result.Latency = std::chrono::duration_cast<base::Duration>(r.head_at - started);
  result.RequestURL = std::string(url);
  result.RequestMethod = std::string(method);
  result.RequestHeaders = headers;
  result.RequestBody = body;
  return result;
}

LocalRunner NewLocalRunner() { return LocalRunner(std::make_shared<Client>()); }

}  // namespace orvalis::webtaskrun
