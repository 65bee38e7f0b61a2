#pragma once
// The web application's files to anyone: the embedded tree (spaFS, the
// folder dist of the built application), the web-file middleware that
// answers every existing file, and the anonymous routes that go with it.
// Everything here is read-only and serves requests concurrently.

#include <set>
#include <string>
#include <vector>

#include "internal/embedfs/embedfs.h"
#include "restframe/router/router.h"

namespace orvalis::serverruntime {

// The built web application with its paths relative to dist/. Made once;
// a tree without that folder logs "embed dist sub fs" and is empty.
const embedfs::Tree& spaFS();

// The paths the index fallback always lets through, and the prefixes it skips.
std::set<std::string, std::less<>> IndexFallbackAlwaysPass();
std::vector<std::string> IndexFallbackSkipPrefixes();

// For any method: a path that exists in `files` is answered from it and
// the chain stops ("/" answers index.html, ".../index.html" is redirected
// to its folder, a folder is no file); any other path goes on.
router::HandlerFunc webFiles(const embedfs::Tree& files);

// The web-file middleware as a global middleware, a not-found handler
// serving index.html, and GET /server/status ({"status": word}).
void AnonymousServerRouter(router::Router& r, const embedfs::Tree& files = spaFS());

}  // namespace orvalis::serverruntime
