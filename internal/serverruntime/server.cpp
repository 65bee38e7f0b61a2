/*
 * Serves an embedded file tree through a router: a folder is cut out of the tree once, one
 * middleware answers requests for files in it, and a not-found handler falls back to its index
 * page. A handler ends the chain by filling the response and calling Abort; returning without
 * Abort lets the request go on. The handlers hold the tree by reference, so it must outlive the
 * router they are installed on.
 */
#include "internal/serverruntime/server.h"

#include "internal/log/log.h"
#include "internal/serverruntime/server_status.h"
#include "restframe/restresponse/restresponse.h"
#include "restframe/static_content.h"

namespace orvalis::embedded {
const embedfs::Tree& DistFS();
}

namespace orvalis::serverruntime {

namespace {

void ServeEntry(router::RequestContext& c, const embedfs::Entry& file) {
  restframe::ServeContent(c, file.path, file.Text(), std::nullopt);
  c.Abort();
}

}  // namespace

// The function-local static is built on the first call, and concurrent first callers wait for it,
// so later calls just return the same tree without copying it.
const embedfs::Tree& spaFS() {
  static const embedfs::Tree tree = [] {
    if (auto sub = embedded::DistFS().Sub("dist")) return *sub;
    log::Error("embed dist sub fs", {{"error", "no folder dist in the embedded web application"}});
    return embedfs::Tree(std::span<const embedfs::Entry>{});
  }();
  return tree;
}

std::set<std::string, std::less<>> IndexFallbackAlwaysPass() {
  return {"/sse", "/logout", "/server/status", "/healthz", "/ready"};
}

std::vector<std::string> IndexFallbackSkipPrefixes() {
  return {"/feedback/attachments/", "/activity/export", "/agent/update/"};
}

router::HandlerFunc webFiles(const embedfs::Tree& files) {
  return [&files](router::RequestContext& c) {
    const std::string& path = c.request().path;
    if (!files.Exists("/", path)) return;
    if (path == "/") {
      if (auto index = files.Open("/index.html"); index && !index->is_dir) ServeEntry(c, *index);
      return;
    }
    // The redirect is relative and keeps the query: /docs/index.html?x=1 yields the target
    // "./?x=1", which a browser resolves to /docs/?x=1.
    if (path.ends_with("/index.html")) {
      std::string target = "./";
      if (!c.request().raw_query.empty()) target += "?" + c.request().raw_query;
      c.response().headers.Set("Location", target);
      c.response().status = 301;
      c.Abort();
      return;
    }
    auto file = files.Open(path);
    if (file->is_dir) return;  // no listings: a folder goes on to the routes
    ServeEntry(c, *file);
  };
}

void AnonymousServerRouter(router::Router& r, const embedfs::Tree& files) {
  r.Use(webFiles(files));
  // When the tree has no index file, this leaves the response untouched.
  r.NoRoute([&files](router::RequestContext& c) {
    if (auto index = files.Open("/index.html"); index && !index->is_dir) {
      c.response().headers.Set("Content-Type", "text/html; charset=utf-8");
      restframe::ServeContent(c, "index.html", index->Text(), std::nullopt);
    }
  });
  r.GET("/server/status", {[](router::RequestContext& c) {
          restresponse::RestSuccess(c, base::Json{{"status", CurrentServerStatus()}});
        }});
}

}  // namespace orvalis::serverruntime
