/*
 * Turns a path text into segments of selectors and applies them to a JSON document. Parser reads
 * the text from left to right and stores filter expressions as nodes in one vector that refer to
 * each other by index; the result is a JsonPath::Impl, which evaluation only reads. Evaluator
 * takes one of two routes by the `definite` flag: Definite follows a single node and reports the
 * step that fails, while All carries a list of node pointers from segment to segment and copies
 * the last list into an array. The pointers lead into the caller's document, which must stay
 * unchanged until the lookup returns.
 */
#include "internal/execution/jsonpath.h"

#include <charconv>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "internal/base/text.h"

namespace orvalis::execution {

namespace {

using base::Error;
using base::Fail;
using base::Json;
using base::Result;
using base::Status;

// Bounds that keep an operator's path or an outside document from costing
// unbounded stack or memory.
constexpr int kMaxFilterDepth = 64;
// Counted by Descendants from the node it starts at; it recurses once per level.
constexpr int kMaxDocumentDepth = 512;
// Applies to each list separately: the nodes `..` gathers for one segment, and the nodes one
// segment selects. A list of exactly 100000 passes.
constexpr std::size_t kMaxSelected = 100000;
// What the copies of the selected values may cost together, estimated by
// CopyCost: a node selected with its ancestors is copied once per ancestor.
constexpr std::size_t kMaxSelectedBytes = 256u << 20;

// A step of a path inside a filter: a member name or an element index.
struct SimpleStep {
  // Tells which of `name` and `index` holds the step; the other keeps its default.
  bool is_index = false;
  std::string name;
  std::int64_t index = 0;
};

// One side of a comparison, or the whole of a test. Its steps have no wildcard, slice or `..`, so
// a path operand leads to at most one node.
struct Operand {
  enum class Kind { kPath, kLiteral };
  Kind kind = Kind::kLiteral;
  bool from_root = false;
  std::vector<SimpleStep> steps;
  Json literal;
};

// A chain of || or && is one node with all its terms, so that evaluating
// a long chain does not recurse once per term.
struct FilterNode {
  // kTest on a path asks whether the node exists, not whether its value is true: `[?@.a]` keeps an
  // element whose `a` is false or null.
  enum class Op { kOr, kAnd, kNot, kCompare, kTest };
  Op op = Op::kTest;
  std::vector<int> terms;  // kOr and kAnd: the terms; kNot: the one operand
  std::string cmp;         // kCompare
  Operand a, b;            // kCompare uses both, kTest only a
};

struct Selector {
  enum class Kind { kName, kIndex, kWildcard, kSlice, kFilter };
  Kind kind = Kind::kName;
  std::string name;
  std::int64_t index = 0;
  // An omitted bound is kept as absent, because what it stands for depends on the sign of `step`;
  // SelectSlice settles it once the array size is known.
  std::optional<std::int64_t> start, end;
  std::int64_t step = 1;
  int filter = -1;  // root node of the filter
};

// The selectors are applied in written order to the same base node, so `[1,0]` yields element 1
// before element 0.
struct Segment {
  bool descendant = false;
  std::vector<Selector> selectors;
};

// Used in error messages. The integer, unsigned and floating types share the default branch, so a
// reader sees one word for them.
const char* TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

}  // namespace

struct JsonPath::Impl {
  std::vector<Segment> segments;
  std::vector<FilterNode> filters;
  // Definite reads selectors[0] of each segment and treats anything that is not a name as an
  // index, so it may run only while this is true.
  bool definite = true;
};

namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Each turn of the loop reads one segment, with whitespace allowed in between. A bare `$` leaves
  // no segments and stands for the whole document.
  Result<JsonPath::Impl> Run() {
    JsonPath::Impl impl;
    SkipSpace();
    if (!Eat('$')) return Fail("path must begin with $");
    for (;;) {
      SkipSpace();
      if (AtEnd()) break;
      Segment seg;
      if (Eat('.')) {
        if (Eat('.')) {
          seg.descendant = true;
          if (Peek() == '[') {
            // Brackets expects the "[" to be consumed already, as the plain bracket branch does
            // through Eat.
            ++pos_;
            if (auto st = Brackets(seg); !st) return Fail(st.error());
          } else if (auto st = DotSelector(seg); !st) {
            return Fail(st.error());
          }
        } else if (auto st = DotSelector(seg); !st) {
          return Fail(st.error());
        }
      } else if (Eat('[')) {
        if (auto st = Brackets(seg); !st) return Fail(st.error());
      } else {
        return Unexpected();
      }
      // `$.a['b'][0]` stays definite; `$..a`, `$.a[*]` and `$.a[0,1]` do not, and neither does
      // `$.a[0:1]`, although it can match just one element.
      bool simple = !seg.descendant && seg.selectors.size() == 1 &&
                    (seg.selectors[0].kind == Selector::Kind::kName || seg.selectors[0].kind == Selector::Kind::kIndex);
      if (!simple) impl.definite = false;
      impl.segments.push_back(std::move(seg));
    }
    impl.filters = std::move(filters_);
    return impl;
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  // Gives NUL past the end, so callers can look ahead without a bounds check; Eat tests AtEnd as
  // well and so does not step beyond the text.
  char Peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  bool Eat(char c) {
    if (Peek() != c || AtEnd()) return false;
    ++pos_;
    return true;
  }
  bool Eat(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  void SkipSpace() {
    while (!AtEnd() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  std::unexpected<Error> Unexpected() const {
    if (AtEnd()) return Fail("unexpected end of path");
    return Fail(fmt::format("unexpected {} at offset {}", base::Quote(s_.substr(pos_, 1)), pos_));
  }

  // Bytes from 0x80 up are accepted so that UTF-8 names work unquoted. A "-" belongs to the name
  // too: `@.a-1` asks for the member "a-1".
  static bool IsNameChar(char c) {
    auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '$' || u >= 0x80;
  }

  std::optional<std::string> Name() {
    std::size_t begin = pos_;
    while (!AtEnd() && IsNameChar(s_[pos_])) ++pos_;
    if (pos_ == begin) return std::nullopt;
    return std::string(s_.substr(begin, pos_ - begin));
  }

  // After "." or "..": a name or "*".
  Status DotSelector(Segment& seg) {
    Selector sel;
    if (Eat('*')) {
      sel.kind = Selector::Kind::kWildcard;
    } else if (auto name = Name()) {
      // Digits after a dot are a name as well: `$.a.0` asks for the member "0" and fails on an
      // array, where `$.a[0]` is needed.
      sel.name = std::move(*name);
    } else {
      return Unexpected();
    }
    seg.selectors.push_back(std::move(sel));
    return base::Ok();
  }

  // Must be called with pos_ on the opening quote. The same character closes the name, and the
  // other kind of quote is ordinary text inside it.
  Result<std::string> Quoted() {
    char quote = s_[pos_++];
    std::string out;
    while (!AtEnd()) {
      char c = s_[pos_++];
      if (c == quote) return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (AtEnd()) break;
      char e = s_[pos_++];
      if (e == 'u') {
        // pos_ is already past the "u", so pos_ - 2 is the offset of the backslash for the error
        // message.
        if (auto st = UnicodeEscape(pos_ - 2, out); !st) return Fail(st.error());
        continue;
      }
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        // Other escaped characters stand for themselves, which covers both quotes, the backslash
        // and the slash.
        default: out += e;
      }
    }
    return Fail("unclosed quoted name");
  }

  // Reads without moving pos_, so UnicodeEscape can check a value before it consumes the digits.
  std::optional<char32_t> Hex4(std::size_t at) const {
    if (at + 4 > s_.size()) return std::nullopt;
    char32_t v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      char c = s_[i];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<char32_t>(d);
    }
    return v;
  }

  // After "\u": four hex digits as JSON reads them, a surrogate pair as the
  // one character it encodes.
  Status UnicodeEscape(std::size_t backslash, std::string& out) {
    auto invalid = [&] { return Fail(fmt::format("invalid \\u escape at offset {}", backslash)); };
    std::optional<char32_t> c = Hex4(pos_);
    if (!c || (*c >= 0xDC00 && *c <= 0xDFFF)) return invalid();
    pos_ += 4;
    if (*c >= 0xD800 && *c <= 0xDBFF) {
      std::optional<char32_t> low = s_.substr(pos_, 2) == "\\u" ? Hex4(pos_ + 2) : std::nullopt;
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return invalid();
      pos_ += 6;
      c = 0x10000 + ((*c - 0xD800) << 10) + (*low - 0xDC00);
    }
    AppendUtf8(out, *c);
    return base::Ok();
  }

  // The leading byte tells the length and the later bytes carry 6 bits each. U+00E9 takes the
  // second branch: 0xC0 | 3 gives 0xC3 and 0x80 | 0x29 gives 0xA9.
  static void AppendUtf8(std::string& out, char32_t c) {
    auto byte = [&](char32_t b) { out += static_cast<char>(b); };
    if (c < 0x80) {
      byte(c);
    } else if (c < 0x800) {
      byte(0xC0 | c >> 6);
      byte(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      byte(0xE0 | c >> 12);
      byte(0x80 | (c >> 6 & 0x3F));
      byte(0x80 | (c & 0x3F));
    } else {
      byte(0xF0 | c >> 18);
      byte(0x80 | (c >> 12 & 0x3F));
      byte(0x80 | (c >> 6 & 0x3F));
      byte(0x80 | (c & 0x3F));
    }
  }

  // On failure, which includes a value outside 64 bits, pos_ goes back to the start, so an offset
  // in an error points at the number itself.
  std::optional<std::int64_t> Integer() {
    std::size_t begin = pos_;
    if (Peek() == '-') ++pos_;
    while (!AtEnd() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    std::int64_t v = 0;
    auto r = std::from_chars(s_.data() + begin, s_.data() + pos_, v);
    if (r.ec != std::errc() || r.ptr != s_.data() + pos_) {
      pos_ = begin;
      return std::nullopt;
    }
    return v;
  }

  // A "-" counts only with a digit behind it. After this test Integer has digits to read, so it
  // can fail only by range.
  bool AtIntegerStart() const { return (Peek() >= '0' && Peek() <= '9') || (Peek() == '-' && Peek(1) >= '0' && Peek(1) <= '9'); }

  // After "[": selectors separated by commas, then "]".
  Status Brackets(Segment& seg) {
    for (;;) {
      SkipSpace();
      Selector sel;
      char c = Peek();
      if (AtEnd()) return Fail("unclosed bracket");
      if (c == '\'' || c == '"') {
        auto name = Quoted();
        if (!name) return Fail(name.error());
        sel.name = std::move(*name);
      } else if (Eat('*')) {
        sel.kind = Selector::Kind::kWildcard;
      } else if (Eat('?')) {
        sel.kind = Selector::Kind::kFilter;
        SkipSpace();
        auto node = Or(0);
        if (!node) return Fail(node.error());
        sel.filter = *node;
      } else if (AtIntegerStart() || c == ':') {
        std::optional<std::int64_t> first;
        if (c != ':') {
          first = Integer();
          if (!first) return Fail(fmt::format("index out of range at offset {}", pos_));
        }
        SkipSpace();
        if (Eat(':')) {
          sel.kind = Selector::Kind::kSlice;
          sel.start = first;
          SkipSpace();
          // An end outside 64 bits is left unread, and the path is then refused at its first
          // character, as neither a colon, a comma nor a bracket follows.
          if (AtIntegerStart()) sel.end = Integer();
          SkipSpace();
          if (Eat(':')) {
            SkipSpace();
            if (AtIntegerStart()) {
              auto step = Integer();
              // SelectSlice negates negative steps, and the smallest 64-bit value has no positive
              // counterpart. A step of 0 is refused below because the loop there would not
              // advance.
              if (!step || *step == std::numeric_limits<std::int64_t>::min()) return Fail("slice step out of range");
              if (*step == 0) return Fail("slice step must not be 0");
              sel.step = *step;
            }
          }
        } else {
          sel.kind = Selector::Kind::kIndex;
          // `first` is set here: had the selector begun with a colon, the slice branch would have
          // taken it.
          sel.index = *first;
        }
      } else {
        return Unexpected();
      }
      seg.selectors.push_back(std::move(sel));
      SkipSpace();
      if (Eat(']')) return base::Ok();
      // After a comma the loop demands another selector, so `['a',]` is refused.
      if (!Eat(',')) return AtEnd() ? Fail("unclosed bracket") : Status(Unexpected());
    }
  }

  // Operands are added before the node that uses them. Nodes are referred to by index because
  // growth of the vector moves them, which would leave pointers dangling.
  int Add(FilterNode node) {
    filters_.push_back(std::move(node));
    return static_cast<int>(filters_.size()) - 1;
  }

  Result<int> Or(int depth) { return Chain(FilterNode::Op::kOr, "||", depth); }

  // Terms of one chain: || over && chains, && over unary terms.
  Result<int> Chain(FilterNode::Op op, std::string_view symbol, int depth) {
    // Giving each || term to a full && chain is what makes && bind tighter. For `@.a || @.b &&
    // @.c` the tests become nodes 0, 1 and 2, the && node is 3 with terms {1, 2}, and the || node
    // is 4 with terms {0, 3}.
    auto term = [&] { return op == FilterNode::Op::kOr ? Chain(FilterNode::Op::kAnd, "&&", depth) : Unary(depth); };
    auto first = term();
    if (!first) return first;
    FilterNode n;
    n.op = op;
    n.terms.push_back(*first);
    for (;;) {
      SkipSpace();
      if (!Eat(symbol)) break;
      auto next = term();
      if (!next) return next;
      n.terms.push_back(*next);
    }
    // A lone term is handed up as it is, so a plain comparison gets no kOr or kAnd node around it.
    if (n.terms.size() == 1) return n.terms[0];
    return Add(std::move(n));
  }

  Result<int> Unary(int depth) {
    // Depth grows with "!" and "(" and not with the length of a chain. The limit bounds the
    // recursion here and, through the shape of the nodes, that of Test.
    if (depth > kMaxFilterDepth) return Fail("filter nested too deeply");
    SkipSpace();
    if (Peek() == '!' && Peek(1) != '=') {
      ++pos_;
      // The operand is a whole comparison, so `!@.a == 1` means the opposite of `@.a == 1` and not
      // a comparison with `!@.a`.
      auto inner = Unary(depth + 1);
      if (!inner) return inner;
      FilterNode n;
      n.op = FilterNode::Op::kNot;
      n.terms = {*inner};
      return Add(std::move(n));
    }
    if (Eat('(')) {
      auto inner = Or(depth + 1);
      if (!inner) return inner;
      SkipSpace();
      if (!Eat(')')) return AtEnd() ? Fail("unclosed parenthesis in filter") : Result<int>(Unexpected());
      return inner;
    }
    return Comparison();
  }

  Result<int> Comparison() {
    auto a = FilterOperand();
    if (!a) return Fail(a.error());
    SkipSpace();
    // The two-character operators come first; otherwise "<=" would be taken as "<" and the "="
    // left over would spoil the next operand.
    static constexpr std::string_view kOps[] = {"==", "!=", "<=", ">=", "<", ">"};
    for (std::string_view op : kOps) {
      if (!Eat(op)) continue;
      SkipSpace();
      auto b = FilterOperand();
      if (!b) return Fail(b.error());
      FilterNode n;
      n.op = FilterNode::Op::kCompare;
      n.cmp = std::string(op);
      n.a = std::move(*a);
      n.b = std::move(*b);
      return Add(std::move(n));
    }
    // Test reads a lone literal as a bool, so another literal type must be stopped here.
    if (a->kind == Operand::Kind::kLiteral && !a->literal.is_boolean()) {
      return Fail("a filter needs a comparison or a path");
    }
    FilterNode n;
    n.op = FilterNode::Op::kTest;
    n.a = std::move(*a);
    return Add(std::move(n));
  }

  Result<Operand> FilterOperand() {
    Operand op;
    char c = Peek();
    if (c == '@' || c == '$') {
      ++pos_;
      op.kind = Operand::Kind::kPath;
      op.from_root = c == '$';
      for (;;) {
        if (Eat('.')) {
          auto name = Name();
          if (!name) return Unexpected();
          op.steps.push_back({false, std::move(*name), 0});
        } else if (Eat('[')) {
          SkipSpace();
          SimpleStep step;
          if (Peek() == '\'' || Peek() == '"') {
            auto name = Quoted();
            if (!name) return Fail(name.error());
            step.name = std::move(*name);
          } else if (auto index = AtIntegerStart() ? Integer() : std::nullopt) {
            step.is_index = true;
            step.index = *index;
          } else {
            return Unexpected();
          }
          SkipSpace();
          if (!Eat(']')) return Unexpected();
          op.steps.push_back(std::move(step));
        } else {
          // The path ends at the first character that is neither "." nor "[", and that character
          // is left for Comparison to read.
          return op;
        }
      }
    }
    if (c == '\'' || c == '"') {
      auto text = Quoted();
      if (!text) return Fail(text.error());
      op.literal = std::move(*text);
      return op;
    }
    if (Eat("true")) {
      op.literal = true;
      return op;
    }
    if (Eat("false")) {
      op.literal = false;
      return op;
    }
    if (Eat("null")) {
      op.literal = nullptr;
      return op;
    }
    // The scan gathers number-like characters loosely and from_chars must then use them up: "1e+5"
    // passes, while "1.2.3" is refused because from_chars stops after "1.2". A sign inside the
    // number is taken only straight after an exponent letter.
    std::size_t begin = pos_;
    if (Peek() == '-') ++pos_;
    while (!AtEnd() && ((s_[pos_] >= '0' && s_[pos_] <= '9') || s_[pos_] == '.' || s_[pos_] == 'e' ||
                        s_[pos_] == 'E' || ((s_[pos_] == '+' || s_[pos_] == '-') && (s_[pos_ - 1] == 'e' || s_[pos_ - 1] == 'E')))) {
      ++pos_;
    }
    double number = 0;
    auto r = std::from_chars(s_.data() + begin, s_.data() + pos_, number);
    if (pos_ == begin || r.ec != std::errc() || r.ptr != s_.data() + pos_) {
      pos_ = begin;
      return Unexpected();
    }
    // Stored as a double even when written as an integer; the JSON library compares numbers by
    // value, so `@.n == 1` matches an integer 1.
    op.literal = number;
    return op;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::vector<FilterNode> filters_;
};

// Negative indexes count from the end: with size 3, -1 gives 2 and -3 gives 0, while -4 and 3 give
// nothing.
std::optional<std::size_t> NormalizeIndex(std::int64_t index, std::size_t size) {
  auto n = static_cast<std::int64_t>(size);
  if (index < 0) index += n;
  if (index < 0 || index >= n) return std::nullopt;
  return static_cast<std::size_t>(index);
}

class Evaluator {
 public:
  Evaluator(const JsonPath::Impl& impl, const Json& root) : impl_(impl), root_(root) {}

  // A missing key, a wrong container type or an index out of range is an error on this route,
  // whereas All selects nothing in the same situation.
  Result<Json> Definite() const {
    const Json* node = &root_;
    for (const Segment& seg : impl_.segments) {
      const Selector& sel = seg.selectors[0];
      if (sel.kind == Selector::Kind::kName) {
        if (!node->is_object()) return Fail(fmt::format("key {} applied to {}", base::Quote(sel.name), TypeName(*node)));
        auto it = node->find(sel.name);
        if (it == node->end()) return Fail(fmt::format("unknown key {}", base::Quote(sel.name)));
        node = &*it;
      } else {
        if (!node->is_array()) return Fail(fmt::format("index {} applied to {}", sel.index, TypeName(*node)));
        auto i = NormalizeIndex(sel.index, node->size());
        if (!i) return Fail(fmt::format("index {} out of range", sel.index));
        node = &(*node)[*i];
      }
    }
    return *node;
  }

  Result<Json> All() const {
    std::vector<const Json*> nodes{&root_};
    for (const Segment& seg : impl_.segments) {
      std::vector<const Json*> bases;
      if (seg.descendant) {
        for (const Json* n : nodes) {
          if (auto st = Descendants(*n, bases, 0); !st) return Fail(st.error());
        }
      } else {
        bases = std::move(nodes);
      }
      std::vector<const Json*> next;
      for (const Json* n : bases) {
        // Nodes reached twice are kept twice, as with `[0,0]`; order follows the base nodes first
        // and the selectors second.
        for (const Selector& sel : seg.selectors) {
          if (!Select(*n, sel, next)) return Fail("selection too large");
        }
      }
      nodes = std::move(next);
    }
    // One budget covers the whole selection and is spent before the first copy, so a result that
    // is too large fails without being built.
    std::size_t budget = kMaxSelectedBytes;
    for (const Json* n : nodes) {
      if (!Spend(*n, budget)) return Fail("selection too large");
    }
    Json out = Json::array();
    for (const Json* n : nodes) out.push_back(*n);
    return out;
  }

 private:
  // The starting node goes in first, ahead of its children, so `$..a` also finds a member `a` of
  // the root. `out` is shared by the starting nodes of a segment, and the size limit counts them
  // together.
  Status Descendants(const Json& node, std::vector<const Json*>& out, int depth) const {
    if (depth > kMaxDocumentDepth) return Fail("document nested too deeply");
    out.push_back(&node);
    if (out.size() > kMaxSelected) return Fail("selection too large");
    if (node.is_array() || node.is_object()) {
      for (const auto& child : node) {
        if (auto st = Descendants(child, out, depth + 1); !st) return st;
      }
    }
    return base::Ok();
  }

  // False once the selection would pass kMaxSelected.
  static bool Keep(const Json& node, std::vector<const Json*>& out) {
    if (out.size() >= kMaxSelected) return false;
    out.push_back(&node);
    return true;
  }

  // Adds what `sel` selects of `node`; false when the selection is too large.
  bool Select(const Json& node, const Selector& sel, std::vector<const Json*>& out) const {
    switch (sel.kind) {
      case Selector::Kind::kName:
        // A node of another type, or one without the member, adds nothing and still returns true:
        // false is reserved for the size limit. The other kinds follow the same rule.
        if (node.is_object()) {
          auto it = node.find(sel.name);
          if (it != node.end()) return Keep(*it, out);
        }
        return true;
      case Selector::Kind::kIndex:
        if (node.is_array()) {
          if (auto i = NormalizeIndex(sel.index, node.size())) return Keep(node[*i], out);
        }
        return true;
      case Selector::Kind::kWildcard:
        if (node.is_array() || node.is_object()) {
          for (const auto& child : node) {
            if (!Keep(child, out)) return false;
          }
        }
        return true;
      case Selector::Kind::kSlice:
        return !node.is_array() || SelectSlice(node, sel, out);
      case Selector::Kind::kFilter:
        // For an object the filter sees each member's value as `@`; the key is not available to
        // it.
        if (node.is_array() || node.is_object()) {
          for (const auto& child : node) {
            if (Test(sel.filter, child) && !Keep(child, out)) return false;
          }
        }
        return true;
    }
    return true;
  }

  static bool SelectSlice(const Json& node, const Selector& sel, std::vector<const Json*>& out) {
    auto n = static_cast<std::int64_t>(node.size());
    auto norm = [n](std::int64_t i) { return i < 0 ? i + n : i; };
    if (sel.step > 0) {
      // Bounds are clamped and not refused: with 5 elements, `[-2:]` runs from 3 to 5 and gives
      // elements 3 and 4, and `[2:100]` ends at 5.
      std::int64_t start = std::clamp<std::int64_t>(sel.start ? norm(*sel.start) : 0, 0, n);
      std::int64_t end = std::clamp<std::int64_t>(sel.end ? norm(*sel.end) : n, 0, n);
      for (std::int64_t i = start; i < end; i += sel.step) {
        if (!Keep(node[static_cast<std::size_t>(i)], out)) return false;
        // Leaves before `i` would pass the end, so a huge step cannot overflow the addition in the
        // loop header.
        if (sel.step > end - i) break;
      }
    } else {
      std::int64_t start = std::clamp<std::int64_t>(sel.start ? norm(*sel.start) : n - 1, -1, n - 1);
      // An omitted end is -1, just before element 0, so `[::-2]` over 5 elements gives 4, 2 and 0.
      // A written -1 is normalised to the last element, so `[:-1:-1]` selects nothing.
      std::int64_t end = std::clamp<std::int64_t>(sel.end ? norm(*sel.end) : -1, -1, n - 1);
      for (std::int64_t i = start; i > end; i += sel.step) {
        if (!Keep(node[static_cast<std::size_t>(i)], out)) return false;
        if (-sel.step > i - end) break;
      }
    }
    return true;
  }

  // Takes the estimated cost of copying `node` from `budget`; false when the
  // budget runs out (the walk stops there, so the check costs no more than
  // the budget allows).
  static bool Spend(const Json& node, std::size_t& budget) {
    // An explicit stack replaces recursion, so a deeply nested value does not use up the call
    // stack.
    std::vector<const Json*> stack{&node};
    while (!stack.empty()) {
      const Json* n = stack.back();
      stack.pop_back();
      std::size_t cost = sizeof(Json);
      if (n->is_string()) cost += sizeof(std::string) + n->get_ref<const std::string&>().size();
      if (n->is_object()) {
        for (auto it = n->begin(); it != n->end(); ++it) cost += sizeof(std::string) + 48 + it.key().size();
      }
      if (cost > budget) return false;
      budget -= cost;
      if (n->is_array() || n->is_object()) {
        for (const auto& child : *n) stack.push_back(&child);
      }
    }
    return true;
  }

  // Returns nullptr when a step does not lead anywhere. This is not an error, so elements that
  // lack a member do not make the lookup fail.
  const Json* Resolve(const Operand& op, const Json& current) const {
    const Json* node = op.from_root ? &root_ : &current;
    for (const SimpleStep& step : op.steps) {
      if (step.is_index) {
        if (!node->is_array()) return nullptr;
        auto i = NormalizeIndex(step.index, node->size());
        if (!i) return nullptr;
        node = &(*node)[*i];
      } else {
        if (!node->is_object()) return nullptr;
        auto it = node->find(step.name);
        if (it == node->end()) return nullptr;
        node = &*it;
      }
    }
    return node;
  }

  const Json* Value(const Operand& op, const Json& current) const {
    return op.kind == Operand::Kind::kLiteral ? &op.literal : Resolve(op, current);
  }

  static bool Compare(const std::string& cmp, const Json* a, const Json* b) {
    // A missing value equals only another missing value and orders with nothing.
    bool equal = (a == nullptr || b == nullptr) ? a == b : *a == *b;
    // A missing value is not a JSON null: where `a` is absent, `@.a == null` is false and `@.a !=
    // null` is true.
    if (cmp == "==") return equal;
    if (cmp == "!=") return !equal;
    if (a == nullptr || b == nullptr) return false;
    bool less = false;
    if (a->is_number() && b->is_number()) {
      less = a->get<double>() < b->get<double>();
    } else if (a->is_string() && b->is_string()) {
      // Strings are ordered byte by byte, without regard to locale or case.
      less = a->get_ref<const std::string&>() < b->get_ref<const std::string&>();
    } else {
      // Other pairs have no order, mixed types included, so `<=` is false even for two equal
      // booleans, for which `==` is true.
      return false;
    }
    if (cmp == "<") return less;
    if (cmp == "<=") return less || equal;
    if (cmp == ">") return !less && !equal;
    return !less;  // ">="
  }

  // Walks the filter from the node at `index`; kOr and kAnd stop at the first term that decides
  // the result.
  bool Test(int index, const Json& current) const {
    const FilterNode& n = impl_.filters[static_cast<std::size_t>(index)];
    switch (n.op) {
      case FilterNode::Op::kOr:
        return std::any_of(n.terms.begin(), n.terms.end(), [&](int t) { return Test(t, current); });
      case FilterNode::Op::kAnd:
        return std::all_of(n.terms.begin(), n.terms.end(), [&](int t) { return Test(t, current); });
      case FilterNode::Op::kNot: return !Test(n.terms[0], current);
      case FilterNode::Op::kCompare: return Compare(n.cmp, Value(n.a, current), Value(n.b, current));
      case FilterNode::Op::kTest:
        if (n.a.kind == Operand::Kind::kLiteral) return n.a.literal.get<bool>();
        return Resolve(n.a, current) != nullptr;
    }
    return false;
  }

  // Held by reference, so both must outlive the Evaluator; Lookup keeps it as a local for the
  // length of one call.
  const JsonPath::Impl& impl_;
  const Json& root_;
};

}  // namespace

// Names and literals are copied out of `text` while parsing, so the JsonPath does not depend on it
// afterwards. Errors are wrapped to quote the whole path, as the inner message gives at most an
// offset.
Result<JsonPath> JsonPath::Parse(std::string_view text) {
  auto impl = Parser(text).Run();
  if (!impl) return Fail(base::Errorf("invalid path {}: {}", base::Quote(text), impl.error().message()));
  return JsonPath(std::make_shared<const Impl>(std::move(*impl)));
}

bool JsonPath::definite() const { return impl_->definite; }

// A definite path returns the value itself. Other paths return an array, even for a single match,
// and an empty one when nothing matches.
Result<Json> JsonPath::Lookup(const Json& document) const {
  Evaluator eval(*impl_, document);
  return impl_->definite ? eval.Definite() : eval.All();
}

// Parses the path on each call; code that applies one path to many documents can keep the JsonPath
// from Parse and call Lookup.
Result<Json> JsonPathLookup(std::string_view path, const Json& document) {
  auto parsed = JsonPath::Parse(path);
  if (!parsed) return Fail(parsed.error());
  return parsed->Lookup(document);
}

}  // namespace orvalis::execution
