/*
 * Builds a handler that answers browser page loads with the index page and lets other requests go
 * on. It first rules requests out by method, exact path, prefix and existing file, and only then
 * judges the headers. A request that survives gets the page and ends the chain; the other exits
 * return without Abort, so later handlers still run.
 */
#include "internal/serverruntime/spa_middleware.h"

#include "internal/base/text.h"
#include "internal/log/log.h"
#include "restframe/static_content.h"

namespace orvalis::serverruntime {

namespace {

bool EqualFold(std::string_view a, std::string_view b) { return base::ToLower(a) == base::ToLower(b); }

// The extension of the path's last element, dot included; empty without a dot.
std::string_view Extension(std::string_view path) {
  // Without a slash, rfind returns npos and adding 1 wraps to 0, so the whole path is taken. Only
  // the last element counts: /v1.2/runs has no extension, /app.js has ".js".
  std::string_view last = path.substr(path.rfind('/') + 1);
  auto dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

}  // namespace

router::HandlerFunc SPAServeIndexIfHTML(const embedfs::Tree& files, std::set<std::string, std::less<>> alwaysPass,
                                        std::vector<std::string> skipPrefixes, const base::Clock* clock) {
  return [&files, pass = std::move(alwaysPass), skip = std::move(skipPrefixes), clock](router::RequestContext& c) {
    const auto& req = c.request();
    if (req.method != "GET") return;
    const std::string& path = req.path;
    if (pass.contains(path)) return;
    for (const auto& prefix : skip) {
      if (path.starts_with(prefix)) return;
    }
    // A folder does not count as a file here, so a client path that matches a folder name can
    // still get the index page.
    if (auto file = files.Open(path); file && !file->is_dir) return;  // the web files answer it

    bool navigation = EqualFold(req.headers.Get("Sec-Fetch-Mode"), "navigate") ||
                      EqualFold(req.headers.Get("Sec-Fetch-Dest"), "document");
    std::string_view accept = req.headers.Get("Accept");
    // An Accept header naming both types is treated as an API request. Navigation overrides this
    // and the extension test: /report.v2 gets the page when navigated to, but not on "Accept:
    // text/html" alone.
    bool wants_html = accept.find("text/html") != std::string_view::npos &&
                      accept.find("application/json") == std::string_view::npos;
    if (!navigation && !(wants_html && Extension(path).empty())) return;

    auto index = files.Open("/index.html");
    if (!index) index = files.Open("index.html");
    if (!index || index->is_dir) {
      log::Warn("spa middleware: index.html not found", {{"error", "open index.html: file does not exist"}});
      return;
    }
    // Embedded files carry no modification time: the answer is dated now.
    const base::Clock& now = clock != nullptr ? *clock : base::SystemClock();
    c.response().headers.Set("Content-Type", "text/html; charset=utf-8");
    restframe::ServeContent(c, "index.html", index->Text(), now.Now());
    c.Abort();
  };
}

}  // namespace orvalis::serverruntime
