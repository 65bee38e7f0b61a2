/*
 * Looks up entries of a sorted table by binary search and cuts sub-trees out of it without
 * copying. Open checks and trims a request path before handing it to Find; Sub narrows the span to
 * one folder and records the leading text its entries share. Find skips that text, so it returns
 * paths relative to the sub-tree while the table keeps the full ones.
 */
#include "internal/embedfs/embedfs.h"

#include <algorithm>

namespace orvalis::embedfs {

namespace {

// A relative path of the tree: no empty, "." or ".." element.
bool ValidPath(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('/', start);
    std::string_view element = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

std::optional<Entry> Tree::Find(std::string_view path) const {
  // Dropping a prefix that all entries share leaves their order unchanged, so the binary search
  // stays valid in a sub-tree.
  auto less = [this](const Entry& e, std::string_view p) { return e.path.substr(prefix_.size()) < p; };
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path, less);
  if (it == entries_.end() || it->path.substr(prefix_.size()) != path) return std::nullopt;
  Entry e = *it;
  e.path = e.path.substr(prefix_.size());
  return e;
}

std::optional<Entry> Tree::Open(std::string_view name) const {
  if (name == "/") return Entry{"", true, nullptr, 0};
  if (name.starts_with('/')) name.remove_prefix(1);
  if (!ValidPath(name)) return std::nullopt;
  return Find(name);
}

bool Tree::Exists(std::string_view, std::string_view path) const { return Open(path).has_value(); }

std::optional<Tree> Tree::Sub(std::string_view dir) const {
  auto folder = Find(dir);
  if (!folder || !folder->is_dir) return std::nullopt;
  // Entries below the folder are contiguous in path order: "dir/" + rest.
  std::size_t inner_prefix = prefix_.size() + dir.size() + 1;
  auto below = [&](const Entry& e) {
    // The size test comes first: it keeps the index below in range and leaves out the folder's own
    // entry.
    return e.path.size() > inner_prefix && e.path.substr(prefix_.size(), dir.size()) == dir &&
           e.path[prefix_.size() + dir.size()] == '/';
  };
  auto first = std::find_if(entries_.begin(), entries_.end(), below);
  auto last = std::find_if_not(first, entries_.end(), below);
  Tree sub(std::span<const Entry>(first, last));
  // With prefix_ "dist/" and dir "docs" the length is 5 + 4 + 1 = 10, which gives "dist/docs/".
  sub.prefix_ = first == last ? std::string_view() : first->path.substr(0, inner_prefix);
  return sub;
}

}  // namespace orvalis::embedfs
