#pragma once
// The index fallback: a browser that opens or reloads a client path
// (/jobs/list, /runs/abc) gets the web application's index.html, so the
// application can route in the browser; script requests pass through to the
// API. Installed first of the server's own middlewares. Stateless; any
// request thread may run it.

#include <set>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/embedfs/embedfs.h"
#include "restframe/router/request_context.h"

namespace orvalis::serverruntime {

// Considers exact GET requests only, never a path in `alwaysPass` or below
// one of `skipPrefixes`, and never a file of `files`. A navigation
// (Sec-Fetch-Mode: navigate or Sec-Fetch-Dest: document), or a request that
// wants HTML and names no extension, is answered with index.html as
// "text/html; charset=utf-8" and the chain stops. `files` and `clock` must
// outlive the middleware (null clock: the system clock).
router::HandlerFunc SPAServeIndexIfHTML(const embedfs::Tree& files, std::set<std::string, std::less<>> alwaysPass,
                                        std::vector<std::string> skipPrefixes, const base::Clock* clock = nullptr);

}  // namespace orvalis::serverruntime
