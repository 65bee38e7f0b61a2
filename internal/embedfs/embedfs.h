#pragma once
// A read-only file tree carried inside the executable: a table of entries
// sorted by path that the build-time generator (embedgen.cpp) writes, with
// the files' bytes placed by the assembler. Lookups follow the rules for
// request paths: "/" is the root folder; otherwise the leading "/" is
// dropped, and a path with an empty element, a "." or ".." element or a
// trailing "/" never opens. Trees never change; any thread may read them.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace orvalis::embedfs {

struct Entry {
  std::string_view path;  // relative to the tree's root, "/"-separated, no leading "/"
  bool is_dir = false;
  const unsigned char* bytes = nullptr;
  std::size_t size = 0;

  std::string_view Text() const { return {reinterpret_cast<const char*>(bytes), size}; }
};

class Tree {
 public:
  // `entries` sorted by path, as the generator writes them.
  explicit Tree(std::span<const Entry> entries) : entries_(entries) {}

  // The entry a request path names (the root folder for "/"), or nullopt.
  std::optional<Entry> Open(std::string_view name) const;
  // Open succeeds; `prefix` is not used (the web files' middleware passes it).
  bool Exists(std::string_view prefix, std::string_view path) const;
  // The sub-tree below folder `dir` (paths relative to it), or nullopt when
  // `dir` is no folder of this tree.
  std::optional<Tree> Sub(std::string_view dir) const;

  std::span<const Entry> entries() const { return entries_; }

 private:
  std::optional<Entry> Find(std::string_view path) const;

  std::span<const Entry> entries_;
  std::string_view prefix_;  // of every entry's path when this is a sub-tree ("dist/")
};

}  // namespace orvalis::embedfs
