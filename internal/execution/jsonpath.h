#pragma once
// JSONPath lookups for captures and the jsonPath expectation. The subset:
//   $                    the document
//   .name  ['name']      a member ("name" quotes work too)
//   [n]                  an element; negative n counts from the end
//   .*  [*]              every member or element
//   ..name  ..*  ..[…]   the selector applied to every descendant and the node
//   [start:end:step]     a slice, each bound optional
//   [a,b]  ['x','y']     a union of selectors
//   [?(@.price < 10)]    a filter over members or elements: paths from @ or $
//                        (names and indexes), literals (numbers, 'text',
//                        true, false, null), == != < <= > >=, a bare path as
//                        an existence test, && || ! and parentheses.
// Members come in ascending name order, descendants parent first.
// A definite path (only names and single indexes) selects one value and
// fails when a member or element is missing; any other path selects a JSON
// array of every match, empty when nothing matched. A parsed JsonPath is
// immutable and may be shared between threads.

#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orvalis::execution {

class JsonPath {
 public:
  static base::Result<JsonPath> Parse(std::string_view text);

  base::Result<base::Json> Lookup(const base::Json& document) const;
  bool definite() const;

  struct Impl;

 private:
  explicit JsonPath(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Parse and Lookup in one call.
base::Result<base::Json> JsonPathLookup(std::string_view path, const base::Json& document);

}  // namespace orvalis::execution
