#pragma once
// The expression language of the older `assert` expectation key: numbers
// (123, 1.5, 2e3), true and false, named parameters, + - * / % (on numbers),
// == != < <= > >= (numbers; == and != also on booleans), && || ! (booleans,
// short-circuit), unary minus and parentheses. Precedence from loosest:
// ||, &&, == !=, < <= > >=, + -, * / %, unary ! -. No functions, no texts.
// Parameter names are resolved when parsing, so a name that is not a
// parameter is a parse error. A parsed AssertExpr is immutable and may be
// evaluated from any thread.

#include <memory>
#include <span>
#include <string_view>
#include <variant>

#include "internal/base/error.h"

namespace orvalis::execution {

// The value of an expression: a number or a boolean.
using AssertValue = std::variant<double, bool>;

class AssertExpr {
 public:
  static base::Result<AssertExpr> Parse(std::string_view text, std::span<const std::string_view> parameters);

  // `values` in the order of the parameters given to Parse. Fails on a type
  // mismatch and on division by zero.
  base::Result<AssertValue> Evaluate(std::span<const double> values) const;

  struct Impl;

 private:
  explicit AssertExpr(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace orvalis::execution
