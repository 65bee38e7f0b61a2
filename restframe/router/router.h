#pragma once
// Router: one tree of routes per method, with fixed segments and ":name"
// parameters (a fixed segment wins over a parameter at the same depth), and
// the global middleware chain.
//
// A route runs, in order, the global middlewares installed before it was
// registered, its group's middlewares, then its handlers. The not-found
// chain runs every global middleware installed so far, then the not-found
// handler; a wrong method on a known path takes the not-found chain.
//
// Registration (Use, Handle, Group, NoRoute) happens on the start-up path;
// Find and Dispatch may run concurrently from any thread, also while a
// registration is in progress.

#include <cstddef>
#include <limits>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "restframe/router/request_context.h"

namespace orvalis::router {

// Body caps: ordinary routes take JSON-sized bodies; upload routes opt in to
// the larger cap, and keep at most kUploadMemoryBytes of a body in memory
// (the rest waits in a temporary file).
inline constexpr std::size_t kDefaultBodyBytes = 1 << 20;
inline constexpr std::size_t kUploadBodyBytes = 64 << 20;
inline constexpr std::size_t kUploadMemoryBytes = 32 << 20;

struct RouteOptions {
  std::size_t max_body_bytes = kDefaultBodyBytes;
  // A body larger than this goes to Request::body_file instead of body.
  std::size_t memory_body_bytes = std::numeric_limits<std::size_t>::max();
};

class RouteGroup;

class Router {
 public:
  struct Match {
    std::shared_ptr<const HandlersChain> chain;
    std::vector<PathParam> params;
    std::string full_path;  // empty when no route matched
    RouteOptions options;
  };

  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Installs a global middleware.
  void Use(HandlerFunc middleware);
  // Registers a route; a second route with the same method and pattern, or a
  // parameter named differently from its sibling, is a programming error
  // (std::logic_error).
  void Handle(std::string_view method, std::string_view path, HandlersChain handlers, RouteOptions options = {});
  void NoRoute(HandlerFunc handler);

  void GET(std::string_view path, HandlersChain handlers) { Handle("GET", path, std::move(handlers)); }
  void POST(std::string_view path, HandlersChain handlers) { Handle("POST", path, std::move(handlers)); }
  void PUT(std::string_view path, HandlersChain handlers) { Handle("PUT", path, std::move(handlers)); }
  void PATCH(std::string_view path, HandlersChain handlers) { Handle("PATCH", path, std::move(handlers)); }
  void DELETE(std::string_view path, HandlersChain handlers) { Handle("DELETE", path, std::move(handlers)); }

  RouteGroup Group(std::string_view prefix, HandlersChain middlewares = {});

  // The chain for a request; the not-found chain when nothing matches.
  Match Find(std::string_view method, std::string_view path) const;
  // Finds and runs the chain on `c`.
  void Dispatch(RequestContext& c) const;

 private:
  struct Node;
  Node& Insert(Node& root, std::string_view path);
  std::shared_ptr<const HandlersChain> NotFoundChain() const;

  mutable std::shared_mutex mu_;
  HandlersChain globals_;
  HandlerFunc not_found_;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
};

// Routes under a common prefix and middlewares; copies are cheap and share
// the router.
class RouteGroup {
 public:
  RouteGroup(Router& router, std::string prefix, HandlersChain middlewares, RouteOptions options = {})
      : router_(&router), prefix_(std::move(prefix)), middlewares_(std::move(middlewares)), options_(options) {}

  RouteGroup Group(std::string_view prefix, HandlersChain middlewares = {}) const;
  // The same group with other route options (for upload routes).
  RouteGroup WithOptions(RouteOptions options) const;

  void Handle(std::string_view method, std::string_view path, HandlersChain handlers) const;
  void GET(std::string_view path, HandlersChain handlers) const { Handle("GET", path, std::move(handlers)); }
  void POST(std::string_view path, HandlersChain handlers) const { Handle("POST", path, std::move(handlers)); }
  void PUT(std::string_view path, HandlersChain handlers) const { Handle("PUT", path, std::move(handlers)); }
  void PATCH(std::string_view path, HandlersChain handlers) const { Handle("PATCH", path, std::move(handlers)); }
  void DELETE(std::string_view path, HandlersChain handlers) const { Handle("DELETE", path, std::move(handlers)); }

 private:
  Router* router_;
  std::string prefix_;
  HandlersChain middlewares_;
  RouteOptions options_;
};

}  // namespace orvalis::router
