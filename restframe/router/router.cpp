/*
 * Stores routes in one segment tree per method and resolves a request to a ready-made chain of
 * handlers. Registration takes the lock exclusively and freezes the global middlewares into each
 * route's chain, while lookup takes it shared and copies out a shared pointer. Handlers therefore
 * run after the lock is released. Groups hold no routes of their own: they join prefixes, gather
 * middlewares and pass the result to Router::Handle.
 */
#include "restframe/router/router.h"

#include <mutex>
#include <optional>
#include <stdexcept>

namespace orvalis::router {

// One position in the tree, reached by a literal segment or by the single parameter child. A node
// without a route is only a step towards deeper ones and does not match by itself.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
  std::unique_ptr<Node> param;
  std::string param_name;
  struct Route {
    std::shared_ptr<const HandlersChain> chain;
    std::string pattern;
    RouteOptions options;
  };
  std::optional<Route> route;
};

namespace {

// "/" gives no segments and "/a/" gives "a" and "", so a trailing slash makes a different route.
// The views point into `path`, which must outlive them.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return out;
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Slashes at the end of the prefix are dropped: "/api/" with "jobs" gives "/api/jobs", and "/api"
// with "/" gives "/api". A trailing slash in a longer `path` is kept.
std::string JoinPath(std::string_view prefix, std::string_view path) {
  std::string out(prefix);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (path.empty() || path == "/") return out.empty() ? "/" : out;
  if (path.front() != '/') out += '/';
  out += path;
  return out;
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;

void Router::Use(HandlerFunc middleware) {
  std::unique_lock lock(mu_);
  globals_.push_back(std::move(middleware));
}

void Router::NoRoute(HandlerFunc handler) {
  std::unique_lock lock(mu_);
  not_found_ = std::move(handler);
}

// Walks from the root and creates missing nodes on the way. The caller must hold the lock
// exclusively. Routes that share a parameter position share its node, so they must agree on the
// name.
Router::Node& Router::Insert(Node& root, std::string_view path) {
  Node* node = &root;
  for (std::string_view seg : Segments(path)) {
    if (!seg.empty() && seg.front() == ':') {
      std::string_view name = seg.substr(1);
      if (name.empty()) throw std::logic_error("route " + std::string(path) + ": parameter without a name");
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param->param_name = std::string(name);
      } else if (node->param->param_name != name) {
        throw std::logic_error("route " + std::string(path) + ": parameter :" + std::string(name) +
                               " conflicts with :" + node->param->param_name);
      }
      node = node->param.get();
      continue;
    }
    auto it = node->fixed.find(seg);
    if (it == node->fixed.end()) it = node->fixed.emplace(std::string(seg), std::make_unique<Node>()).first;
    node = it->second.get();
  }
  return *node;
}

void Router::Handle(std::string_view method, std::string_view path, HandlersChain handlers, RouteOptions options) {
  if (path.empty() || path.front() != '/') throw std::logic_error("route " + std::string(path) + ": must begin with /");
  std::unique_lock lock(mu_);
  auto tree = trees_.find(method);
  if (tree == trees_.end()) tree = trees_.emplace(std::string(method), std::make_unique<Node>()).first;
  Node& node = Insert(*tree->second, path);
  if (node.route) {
    throw std::logic_error("route " + std::string(method) + " " + std::string(path) + " registered twice");
  }
  // Copies the globals as they are now; a later Use does not reach this route.
  auto chain = std::make_shared<HandlersChain>(globals_);
  for (auto& h : handlers) chain->push_back(std::move(h));
  node.route = Node::Route{std::move(chain), std::string(path), options};
}

RouteGroup Router::Group(std::string_view prefix, HandlersChain middlewares) {
  return RouteGroup(*this, std::string(prefix), std::move(middlewares));
}

// Takes no lock itself because Find calls it with the shared lock held, and locking a shared_mutex
// again on the same thread is undefined.
std::shared_ptr<const HandlersChain> Router::NotFoundChain() const {
  auto chain = std::make_shared<HandlersChain>(globals_);
  if (not_found_) {
    chain->push_back(not_found_);
  } else {
    chain->push_back([](RequestContext& c) { c.response().status = 404; });
  }
  return chain;
}

namespace {

// Fixed segments first; a parameter is tried only when the fixed branch finds
// no route, so "/actions/webtask" and "/actions/:id" coexist.
template <typename NodeT>
const NodeT* MatchNode(const NodeT& node, const std::vector<std::string_view>& segs, std::size_t i,
                       std::vector<PathParam>& params) {
  // With "/jobs/new" and "/jobs/:id/log" registered, "/jobs/new/log" first enters the fixed "new"
  // node, finds no "log" there, and then matches through the parameter with id = "new".
  if (i == segs.size()) return node.route ? &node : nullptr;
  if (auto it = node.fixed.find(segs[i]); it != node.fixed.end()) {
    if (const NodeT* hit = MatchNode(*it->second, segs, i + 1, params)) return hit;
  }
  // An empty segment does not fill a parameter, so "/jobs/" does not match "/jobs/:id".
  if (node.param && !segs[i].empty()) {
    params.push_back({node.param->param_name, std::string(segs[i])});
    if (const NodeT* hit = MatchNode(*node.param, segs, i + 1, params)) return hit;
    // Undoes the push on a dead end, so that `params` holds just the values of the path that
    // matched.
    params.pop_back();
  }
  return nullptr;
}

}  // namespace

// The match owns its chain through a shared pointer and copies the rest, so it stays valid after
// the lock is gone.
Router::Match Router::Find(std::string_view method, std::string_view path) const {
  std::shared_lock lock(mu_);
  Match match;
  if (auto tree = trees_.find(method); tree != trees_.end()) {
    auto segs = Segments(path);
    if (const Node* node = MatchNode(*tree->second, segs, 0, match.params)) {
      match.chain = node->route->chain;
      match.full_path = node->route->pattern;
      match.options = node->route->options;
      return match;
    }
  }
  match.params.clear();
  match.chain = NotFoundChain();
  return match;
}

void Router::Dispatch(RequestContext& c) const {
  Match m = Find(c.request().method, c.request().path);
  c.Run(std::move(m.chain), std::move(m.params), std::move(m.full_path));
}

RouteGroup RouteGroup::Group(std::string_view prefix, HandlersChain middlewares) const {
  // Outer middlewares come first, and the nested group inherits the options. This group stays
  // unchanged.
  HandlersChain all = middlewares_;
  for (auto& m : middlewares) all.push_back(std::move(m));
  return RouteGroup(*router_, JoinPath(prefix_, prefix), std::move(all), options_);
}

RouteGroup RouteGroup::WithOptions(RouteOptions options) const {
  return RouteGroup(*router_, prefix_, middlewares_, options);
}

void RouteGroup::Handle(std::string_view method, std::string_view path, HandlersChain handlers) const {
  HandlersChain all = middlewares_;
  for (auto& h : handlers) all.push_back(std::move(h));
  router_->Handle(method, JoinPath(prefix_, path), std::move(all), options_);
}

}  // namespace orvalis::router
