/*
 * Parses an expression into a flat vector of nodes and evaluates that vector with a set of
 * parameter values. Parser reads one token ahead and appends a node after its operands, so the
 * root is the last node and Evaluate starts there. Evaluator then walks the tree recursively; the
 * depth limit that Add enforces while parsing also bounds that recursion. Failures travel upwards
 * as a Result, or inside the parser as kFailed with the message in error_.
 */
#include "internal/execution/assert_eval.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "internal/base/text.h"

namespace orvalis::execution {

namespace {

using base::Fail;
using base::Result;

// Deeper expressions are refused so that neither parsing nor evaluation can
// exhaust a worker's stack. The parser counts unary operators and open
// parentheses together, the evaluator the depth of the tree: separate counts
// per kind would multiply.
constexpr int kMaxDepth = 256;

enum class Op { kNumber, kBool, kParam, kNeg, kNot, kAdd, kSub, kMul, kDiv, kMod, kEq, kNe, kLt, kLe, kGt, kGe, kAnd, kOr };

// One node of the tree. Operands are indexes into the same vector, with -1 for none, and a unary
// operator uses lhs alone. A parameter is kept as its position in the list given to Parse, so a
// parsed expression needs neither the source text nor the names afterwards.
struct Node {
  Op op = Op::kNumber;
  int lhs = -1, rhs = -1;
  double number = 0;
  bool boolean = false;
  std::size_t param = 0;
};

std::string_view OpText(Op op) {
  switch (op) {
    case Op::kAdd: return "+";
    case Op::kSub: return "-";
    case Op::kMul: return "*";
    case Op::kDiv: return "/";
    case Op::kMod: return "%";
    case Op::kEq: return "==";
    case Op::kNe: return "!=";
    case Op::kLt: return "<";
    case Op::kLe: return "<=";
    case Op::kGt: return ">";
    case Op::kGe: return ">=";
    case Op::kAnd: return "&&";
    case Op::kOr: return "||";
    case Op::kNot: return "!";
    default: return "-";
  }
}

struct Token {
  enum class Kind { kEnd, kNumber, kName, kSymbol };
  Kind kind = Kind::kEnd;
  std::string_view text;
  std::size_t offset = 0;
};

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Recursive descent over ints (node indexes, kFailed on failure, the error
// kept in error_): small frames, so the nesting that kMaxDepth allows fits
// a small stack.
class Parser {
 public:
  // The text and the names are borrowed, so both must outlive the parser.
  Parser(std::string_view text, std::span<const std::string_view> params) : s_(text), params_(params) {}

  Result<std::vector<Node>> Run() {
    // Loads the first token: the parsing methods expect tok_ to hold the next unread token, and
    // leave it so on success.
    if (!Next()) return Fail(error_);
    if (tok_.kind == Token::Kind::kEnd) return Fail("empty expression");
    if (Binary(0) == kFailed) return Fail(error_);
    // A complete expression may be followed by more text, as in "1 2" or "1 + 2)", which is an
    // error.
    if (tok_.kind != Token::Kind::kEnd) return Fail(Unexpected());
    return std::move(nodes_);
  }

 private:
  static constexpr int kFailed = -1;

  int Failed(std::string message) {
    error_ = base::Error(std::move(message));
    return kFailed;
  }

  // Moves to the next token and returns false, with error_ set, on a character that starts none.
  // At the end of the text it yields kEnd, however often it is called.
  bool Next() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
    tok_.offset = pos_;
    if (pos_ >= s_.size()) {
      tok_ = {Token::Kind::kEnd, "", pos_};
      return true;
    }
    char c = s_[pos_];
    std::size_t begin = pos_;
    if (IsDigit(c) || (c == '.' && pos_ + 1 < s_.size() && IsDigit(s_[pos_ + 1]))) {
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
      if (pos_ < s_.size() && s_[pos_] == '.') {
        ++pos_;
        while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
      }
      // The exponent is taken only when a digit follows it. In "1e" the number token is "1" and
      // "e" becomes a name, which Run then reports as unexpected.
      if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
        std::size_t j = pos_ + 1;
        if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
        if (j < s_.size() && IsDigit(s_[j])) {
          while (j < s_.size() && IsDigit(s_[j])) ++j;
          pos_ = j;
        }
      }
      tok_ = {Token::Kind::kNumber, s_.substr(begin, pos_ - begin), begin};
      return true;
    }
    if (IsNameStart(c)) {
      while (pos_ < s_.size() && (IsNameStart(s_[pos_]) || IsDigit(s_[pos_]))) ++pos_;
      tok_ = {Token::Kind::kName, s_.substr(begin, pos_ - begin), begin};
      return true;
    }
    // Two-character symbols come before their one-character beginnings. With "<" first, "<=" would
    // be split and fail at "=".
    static constexpr std::string_view kSymbols[] = {"==", "!=", "<=", ">=", "&&", "||", "+", "-", "*",
                                                    "/",  "%",  "<",  ">",  "!",  "(",  ")"};
    for (std::string_view sym : kSymbols) {
      if (s_.substr(pos_, sym.size()) == sym) {
        pos_ += sym.size();
        tok_ = {Token::Kind::kSymbol, sym, begin};
        return true;
      }
    }
    Failed(fmt::format("unexpected character {} at offset {}", base::Quote(s_.substr(pos_, 1)), pos_));
    return false;
  }

  std::string Unexpected() const {
    if (tok_.kind == Token::Kind::kEnd) return "unexpected end of expression";
    return fmt::format("unexpected {} at offset {}", base::Quote(tok_.text), tok_.offset);
  }

  bool IsSymbol(std::string_view sym) const { return tok_.kind == Token::Kind::kSymbol && tok_.text == sym; }

  // Appends a node and returns its index. The depth is one more than that of the deeper operand,
  // and the operands are already stored, so their depths are known. This also stops long chains
  // without parentheses: "1 + 1 + ..." leans to the left, and 255 additions give depth 256, while
  // one more is refused.
  int Add(Node node) {
    int depth = 1;
    if (node.lhs >= 0) depth = std::max(depth, depths_[static_cast<std::size_t>(node.lhs)] + 1);
    if (node.rhs >= 0) depth = std::max(depth, depths_[static_cast<std::size_t>(node.rhs)] + 1);
    if (depth > kMaxDepth) return Failed("expression nested too deeply");
    nodes_.push_back(node);
    depths_.push_back(depth);
    return static_cast<int>(nodes_.size()) - 1;
  }

  struct BinaryOp {
    int level;  // 0 binds loosest
    Op op;
  };

  // The binary operator at the current token, if it is one.
  std::optional<BinaryOp> AtBinaryOp() const {
    static constexpr std::pair<std::string_view, BinaryOp> kOps[] = {
        {"||", {0, Op::kOr}}, {"&&", {1, Op::kAnd}}, {"==", {2, Op::kEq}}, {"!=", {2, Op::kNe}},
        {"<", {3, Op::kLt}},  {"<=", {3, Op::kLe}},  {">", {3, Op::kGt}},  {">=", {3, Op::kGe}},
        {"+", {4, Op::kAdd}}, {"-", {4, Op::kSub}},  {"*", {5, Op::kMul}}, {"/", {5, Op::kDiv}},
        {"%", {5, Op::kMod}},
    };
    // IsSymbol compares the whole token, so "<" does not match "<=". A "-" found here is a
    // subtraction, since Unary has already taken the signs in front of an operand.
    for (const auto& [text, op] : kOps) {
      if (IsSymbol(text)) return op;
    }
    return std::nullopt;
  }

  // Operators of `min_level` and tighter; each level is left-associative.
  int Binary(int min_level) {
    // Reads an operand, then folds operators into lhs as long as they bind tightly enough; a
    // looser one is left for the caller.
    int lhs = Unary();
    while (lhs != kFailed) {
      std::optional<BinaryOp> found = AtBinaryOp();
      if (!found || found->level < min_level) return lhs;
      if (!Next()) return kFailed;
      // One level tighter, so that an equal operator ends the right side. In "10 - 4 - 3" the
      // right side is just 4, the loop builds 10 - 4 and then subtracts 3, giving 3. In "1 + 2 *
      // 3" the "*" has level 5 and stays in the right side.
      int rhs = Binary(found->level + 1);
      if (rhs == kFailed) return kFailed;
      lhs = Add({found->op, lhs, rhs});
    }
    return kFailed;
  }

  // Handles prefix operators from the outside in, so "- -2" becomes a negation of a negation.
  // Failing paths leave nesting_ raised, which does no harm because a failure ends the whole
  // parse.
  int Unary() {
    if (IsSymbol("!") || IsSymbol("-")) {
      Op op = IsSymbol("!") ? Op::kNot : Op::kNeg;
      if (++nesting_ > kMaxDepth) return Failed("expression nested too deeply");
      if (!Next()) return kFailed;
      int inner = Unary();
      if (inner == kFailed) return kFailed;
      --nesting_;
      return Add({op, inner});
    }
    return Primary();
  }

  int Primary() {
    if (IsSymbol("(")) {
      if (++nesting_ > kMaxDepth) return Failed("expression nested too deeply");
      if (!Next()) return kFailed;
      int inner = Binary(0);
      if (inner == kFailed) return kFailed;
      // At the end of the text the missing parenthesis is named; otherwise the token in its place
      // is, as for the "2" in "(1 2)".
      if (!IsSymbol(")")) return Failed(tok_.kind == Token::Kind::kEnd ? "missing )" : Unexpected());
      --nesting_;
      if (!Next()) return kFailed;
      // Parentheses add no node, so they count towards nesting_ but not towards the depth of the
      // tree.
      return inner;
    }
    Node node;
    if (tok_.kind == Token::Kind::kNumber) {
      // std::from_chars ignores the locale, so "." is the decimal point whatever the process has
      // set.
      auto r = std::from_chars(tok_.text.data(), tok_.text.data() + tok_.text.size(), node.number);
      if (r.ec != std::errc() || std::isinf(node.number)) {
        return Failed(fmt::format("number out of range {}", base::Quote(tok_.text)));
      }
      node.op = Op::kNumber;
    } else if (tok_.kind == Token::Kind::kName) {
      // These words are tested before the parameters, so a parameter named "true" or "false" could
      // not be reached.
      if (tok_.text == "true" || tok_.text == "false") {
        node.op = Op::kBool;
        node.boolean = tok_.text == "true";
      } else {
        std::size_t i = 0;
        while (i < params_.size() && params_[i] != tok_.text) ++i;
        if (i == params_.size()) return Failed(fmt::format("unknown name {}", base::Quote(tok_.text)));
        node.op = Op::kParam;
        node.param = i;
      }
    } else {
      return Failed(Unexpected());
    }
    if (!Next()) return kFailed;
    return Add(node);
  }

  std::string_view s_;
  std::span<const std::string_view> params_;
  std::size_t pos_ = 0;
  int nesting_ = 0;  // unary operators and parentheses open at the current token
  Token tok_;
  std::vector<Node> nodes_;
  std::vector<int> depths_;
  base::Error error_;
};

// Computes the value of one node by first evaluating its operands. It holds references to the
// nodes and values, and so must not outlive them.
class Evaluator {
 public:
  Evaluator(const std::vector<Node>& nodes, std::span<const double> values) : nodes_(nodes), values_(values) {}

  Result<AssertValue> Eval(int index) const {
    const Node& n = nodes_[static_cast<std::size_t>(index)];
    switch (n.op) {
      case Op::kNumber: return n.number;
      case Op::kBool: return n.boolean;
      case Op::kParam:
        // Checked when the parameter is reached: a missing value goes unnoticed if a short-circuit
        // skips it. Surplus values are ignored.
        if (n.param >= values_.size()) return Fail("missing value of a parameter");
        return values_[n.param];
      case Op::kNeg: {
        auto v = Eval(n.lhs);
        if (!v) return v;
        if (!std::holds_alternative<double>(*v)) return Fail("unary - needs a number");
        return -std::get<double>(*v);
      }
      case Op::kNot: {
        auto v = Eval(n.lhs);
        if (!v) return v;
        if (!std::holds_alternative<bool>(*v)) return Fail("operator ! needs a boolean");
        return !std::get<bool>(*v);
      }
      case Op::kAnd:
      case Op::kOr: return Logic(n);
      default: return Arith(n);
    }
  }

 private:
  // Evaluates the left side and, if that does not settle the result, the right side. A skipped
  // right side is not type-checked either: "false && 1" is false, but "false || 1" is an error.
  Result<AssertValue> Logic(const Node& n) const {
    auto lhs = Eval(n.lhs);
    if (!lhs) return lhs;
    if (!std::holds_alternative<bool>(*lhs)) return Fail(fmt::format("operator {} needs booleans", OpText(n.op)));
    bool l = std::get<bool>(*lhs);
    // The deciding value is also the result: false for &&, true for ||.
    if (n.op == Op::kAnd ? !l : l) return l;
    auto rhs = Eval(n.rhs);
    if (!rhs) return rhs;
    if (!std::holds_alternative<bool>(*rhs)) return Fail(fmt::format("operator {} needs booleans", OpText(n.op)));
    return std::get<bool>(*rhs);
  }

  // Both operands are evaluated before their types are checked, so an error inside an operand
  // wins: "true + 1 / 0" reports the division by zero.
  Result<AssertValue> Arith(const Node& n) const {
    auto lhs = Eval(n.lhs);
    if (!lhs) return lhs;
    auto rhs = Eval(n.rhs);
    if (!rhs) return rhs;
    if (n.op == Op::kEq || n.op == Op::kNe) {
      // The variant index tells a number from a boolean; without this test "1 == true" would
      // quietly be false.
      if (lhs->index() != rhs->index()) return Fail(fmt::format("operator {} needs operands of one type", OpText(n.op)));
      // For != the comparison is inverted: 3 != 3 gives true == false, hence false.
      return (*lhs == *rhs) == (n.op == Op::kEq);
    }
    if (!std::holds_alternative<double>(*lhs) || !std::holds_alternative<double>(*rhs)) {
      return Fail(fmt::format("operator {} needs numbers", OpText(n.op)));
    }
    double a = std::get<double>(*lhs), b = std::get<double>(*rhs);
    switch (n.op) {
      case Op::kAdd: return a + b;
      case Op::kSub: return a - b;
      case Op::kMul: return a * b;
      case Op::kDiv:
        if (b == 0) return Fail("division by zero");
        return a / b;
      case Op::kMod:
        if (b == 0) return Fail("division by zero");
        // The result takes the sign of the left operand: -7 % 3 is -1.
        return std::fmod(a, b);
      case Op::kLt: return a < b;
      case Op::kLe: return a <= b;
      case Op::kGt: return a > b;
      default: return a >= b;
    }
  }

  const std::vector<Node>& nodes_;
  std::span<const double> values_;
};

}  // namespace

struct AssertExpr::Impl {
  std::vector<Node> nodes;
};

Result<AssertExpr> AssertExpr::Parse(std::string_view text, std::span<const std::string_view> parameters) {
  auto nodes = Parser(text, parameters).Run();
  if (!nodes) return Fail(nodes.error());
  return AssertExpr(std::make_shared<const Impl>(Impl{std::move(*nodes)}));
}

Result<AssertValue> AssertExpr::Evaluate(std::span<const double> values) const {
  // Operands are stored before their operator, so the last node is the root.
  return Evaluator(impl_->nodes, values).Eval(static_cast<int>(impl_->nodes.size()) - 1);
}

}  // namespace orvalis::execution
