/*
 * Turns JSON text into one of two outputs with a single recursive-descent reader. Reader walks the
 * text once through the shared position at_ and hands each finding to a Build policy, which fills
 * either a Node tree that keeps numbers as written or a base::Json. Read keeps the Node tree in a
 * JsonText, from which Value() converts and Canonical() writes text. ReadValue skips the tree, and
 * both routes share NumberValue so that a number converts alike. The first error ends the reading
 * and drops whatever was built.
 */
#include "internal/db/models/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/core.h>

namespace orvalis::db::models {

// Only the fields that fit `kind` are filled. For an object, keys[i] names items[i], so both
// vectors must grow together; for an array `keys` stays empty. Duplicate names stay as separate
// entries in text order, which ValueOf and WriteCanonical rely on to let the last one win.
struct JsonText::Node {
  enum class Kind { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  std::string text;                // a number as written, or a decoded string
  std::vector<std::string> keys;   // object member names, beside `items`
  std::vector<Node> items;         // array elements or object member values
};

namespace {

using Node = JsonText::Node;
using Kind = Node::Kind;

// Beyond the double range a number reads as infinity, below it as zero (each
// with its sign): the nearest a double comes, so comparisons with it still
// answer as the written number would.
double OutOfRange(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  std::size_t e = text.find_first_of("eE");
  // The mantissa leaves out the sign and the exponent, so the positions found below count from its
  // first digit.
  std::string_view mantissa = text.substr(negative ? 1 : 0, (e == std::string_view::npos ? text.size() : e) -
                                                                 (negative ? 1 : 0));
  // The decimal exponent of the mantissa's first significant digit.
  std::int64_t magnitude = 0;
  std::size_t point = mantissa.find('.');
  std::size_t int_len = point == std::string_view::npos ? mantissa.size() : point;
  std::size_t first = mantissa.find_first_not_of("0.");
  // No digit other than 0 means the value is zero whatever the exponent says.
  if (first == std::string_view::npos) return negative ? -0.0 : 0.0;
  // For 123 the first digit is at 0 and int_len is 3, giving 2 (1.23e2). For 0.001 it is at 4 and
  // int_len is 1, giving -3 (1e-3).
  magnitude = first < int_len ? static_cast<std::int64_t>(int_len - first) - 1
                              : -static_cast<std::int64_t>(first - int_len);
  if (e != std::string_view::npos) {
    std::string_view exp = text.substr(e + 1);
    bool exp_negative = !exp.empty() && exp.front() == '-';
    if (!exp.empty() && (exp.front() == '-' || exp.front() == '+')) exp.remove_prefix(1);
    std::int64_t value = 0;
    // The cap keeps value * 10 far inside 64 bits however many exponent digits are written.
    for (char c : exp) value = std::min<std::int64_t>(value * 10 + (c - '0'), 1'000'000'000);
    magnitude += exp_negative ? -value : value;
  }
  // The caller already knows the number does not fit, so the sign of the magnitude is enough:
  // 1e400 gives 0 + 400 and infinity, -0.001e-400 gives -3 - 400 and negative zero.
  double v = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -v : v;
}

// Needs text that ReadNumber accepted: it is never empty and follows the JSON grammar. An integer
// too wide for 64 bits falls through to the double below, so 18446744073709551615 stays an integer
// and 18446744073709551616 becomes a double.
base::Json NumberValue(const std::string& text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (text.find_first_of(".eE") == std::string::npos) {
    // Integers as nlohmann reads them: unsigned when not negative.
    if (text.front() == '-') {
      std::int64_t v = 0;
      if (auto [p, ec] = std::from_chars(begin, end, v); ec == std::errc() && p == end) return v;
    } else {
      std::uint64_t v = 0;
      if (auto [p, ec] = std::from_chars(begin, end, v); ec == std::errc() && p == end) return v;
    }
  }
  double d = 0;
  auto [p, ec] = std::from_chars(begin, end, d);
  // from_chars gives the same error for too large and too small and leaves d unchanged, so the
  // text itself must decide between infinity and zero.
  if (ec == std::errc::result_out_of_range) return OutOfRange(text);
  return d;
}

// How the reader puts what it reads into its output: a Node keeps numbers
// as written and every member of an object; a base::Json holds the value as
// Value() gives it (the last of duplicate keys wins), without the Node tree
// in between.
struct NodeBuild {
  static void Null(Node& n) { n.kind = Kind::kNull; }
  static void Bool(Node& n, bool b) { n.kind = b ? Kind::kTrue : Kind::kFalse; }
  static void Number(Node& n, std::string&& text) {
    n.kind = Kind::kNumber;
    n.text = std::move(text);
  }
  static void String(Node& n, std::string&& text) {
    n.kind = Kind::kString;
    n.text = std::move(text);
  }
  static void Object(Node& n) { n.kind = Kind::kObject; }
  // The returned reference holds only until the next Member call on the same node, which may
  // reallocate `items`. Reading the child grows only the child's own vectors, so ReadObject can
  // fill it in place.
  static Node& Member(Node& n, std::string&& key) {
    n.keys.push_back(std::move(key));
    return n.items.emplace_back();
  }
  static void Array(Node& n) { n.kind = Kind::kArray; }
  static Node& Item(Node& n) { return n.items.emplace_back(); }
};

struct TreeBuild {
  static void Null(base::Json& j) { j = nullptr; }
  static void Bool(base::Json& j, bool b) { j = b; }
  static void Number(base::Json& j, std::string&& text) { j = NumberValue(text); }
  static void String(base::Json& j, std::string&& text) { j = std::move(text); }
  // Assigning a fresh object clears what an earlier duplicate key left in this slot:
  // {"a":{"x":1},"a":{"y":2}} gives {"a":{"y":2}}, not a mix of both.
  static void Object(base::Json& j) { j = base::Json::object(); }
  // A repeated key returns the slot that already exists, and the later value then overwrites it.
  static base::Json& Member(base::Json& j, std::string&& key) { return j[std::move(key)]; }
  static void Array(base::Json& j) { j = base::Json::array(); }
  static base::Json& Item(base::Json& j) {
    j.push_back(nullptr);
    return j.back();
  }
};

// Each Read method starts at at_ and, on success, leaves it just past what it read; on failure at_
// stays near the fault for the message. The reader only views the text, which must outlive it, and
// at_ is never rewound, so one Reader serves one document.
template <typename Out, typename Build>
class Reader {
 public:
  Reader(std::string_view text, int max_depth) : s_(text), max_depth_(max_depth) {}

  base::Result<Out> ReadDocument() {
    Out root;
    if (auto st = ReadValue(root, 0); !st) return base::Fail(st.error());
    SkipSpace();
    // Without this check, input such as "1 2" or "01" would pass as its first value.
    if (at_ != s_.size()) return Error("unexpected text after the value");
    return root;
  }

 private:
  std::unexpected<base::Error> Error(std::string_view what) const {
    return base::Fail(fmt::format("json: {} at offset {}", what, at_));
  }

  void SkipSpace() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }

  bool Consume(std::string_view word) {
    if (s_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  base::Status ReadValue(Out& out, int depth) {
    SkipSpace();
    if (at_ >= s_.size()) return Error("unexpected end of text");
    char c = s_[at_];
    if (c == '{' || c == '[') {
      // Only containers count towards the depth. With max_depth 2, [[1]] is read and [[[1]]] is
      // refused. The limit also bounds the recursion here and in the later walks over the tree.
      if (depth >= max_depth_) return Error(fmt::format("nesting deeper than {}", max_depth_));
      return c == '{' ? ReadObject(out, depth + 1) : ReadArray(out, depth + 1);
    }
    if (c == '"' || c == '-' || (c >= '0' && c <= '9')) {
      std::string text;
      if (c == '"') {
        if (auto st = ReadString(text); !st) return st;
        Build::String(out, std::move(text));
      } else {
        if (auto st = ReadNumber(text); !st) return st;
        Build::Number(out, std::move(text));
      }
      return base::Ok();
    }
    // Only the word itself is matched; in "truex" the x is left for the caller, which refuses it.
    if (Consume("true")) Build::Bool(out, true);
    else if (Consume("false")) Build::Bool(out, false);
    else if (Consume("null")) Build::Null(out);
    else return Error("unexpected character");
    return base::Ok();
  }

  base::Status ReadObject(Out& out, int depth) {
    Build::Object(out);
    ++at_;  // '{'
    SkipSpace();
    // An empty object is accepted only here, before the first member. After a comma the loop
    // demands a name, so {"a":1,} fails.
    if (at_ < s_.size() && s_[at_] == '}') {
      ++at_;
      return base::Ok();
    }
    for (;;) {
      SkipSpace();
      if (at_ >= s_.size() || s_[at_] != '"') return Error("expected a member name");
      std::string key;
      if (auto st = ReadString(key); !st) return st;
      SkipSpace();
      if (at_ >= s_.size() || s_[at_] != ':') return Error("expected ':'");
      ++at_;
      // The slot is added before its value is read. If the read fails a half-built slot remains,
      // but the error discards the whole root.
      if (auto st = ReadValue(Build::Member(out, std::move(key)), depth); !st) return st;
      SkipSpace();
      if (at_ < s_.size() && s_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < s_.size() && s_[at_] == '}') {
        ++at_;
        return base::Ok();
      }
      return Error("expected ',' or '}'");
    }
  }

  base::Status ReadArray(Out& out, int depth) {
    Build::Array(out);
    ++at_;  // '['
    SkipSpace();
    if (at_ < s_.size() && s_[at_] == ']') {
      ++at_;
      return base::Ok();
    }
    for (;;) {
      // After a comma a value must follow: in [1,] ReadValue meets the ']' and reports an
      // unexpected character.
      if (auto st = ReadValue(Build::Item(out), depth); !st) return st;
      SkipSpace();
      if (at_ < s_.size() && s_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < s_.size() && s_[at_] == ']') {
        ++at_;
        return base::Ok();
      }
      return Error("expected ',' or ']'");
    }
  }

  // Checks the JSON number grammar and copies the characters unconverted, which is what lets
  // Canonical() repeat them exactly.
  base::Status ReadNumber(std::string& out) {
    const std::size_t start = at_;
    auto digits = [&] {
      std::size_t from = at_;
      while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
      return at_ - from;
    };
    if (s_[at_] == '-') ++at_;
    // A leading zero stands alone, so 01 ends after the 0 and the 1 is refused by the caller.
    if (at_ < s_.size() && s_[at_] == '0') {
      ++at_;
    } else if (digits() == 0) {
      return Error("malformed number");
    }
    if (at_ < s_.size() && s_[at_] == '.') {
      ++at_;
      if (digits() == 0) return Error("malformed number");
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      if (digits() == 0) return Error("malformed number");
    }
    out.assign(s_.substr(start, at_ - start));
    return base::Ok();
  }

  base::Result<unsigned> Hex4() {
    if (at_ + 4 > s_.size()) return Error("malformed \\u escape");
    unsigned v = 0;
    auto [ptr, ec] = std::from_chars(s_.data() + at_, s_.data() + at_ + 4, v, 16);
    // from_chars stops quietly at the first non-hex character, so the end pointer must be compared
    // too; otherwise 12G4 would pass as 0x12.
    if (ec != std::errc() || ptr != s_.data() + at_ + 4) return Error("malformed \\u escape");
    at_ += 4;
    return v;
  }

  // Writes one to four bytes, six payload bits in each continuation byte: 0xE9 becomes C3 A9.
  // Surrogates must be ruled out or combined beforehand, as ReadEscape does.
  static void AppendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  base::Status ReadEscape(std::string& out) {
    if (at_ >= s_.size()) return Error("unterminated string");
    char e = s_[at_++];
    switch (e) {
      case '"': out += '"'; return base::Ok();
      case '\\': out += '\\'; return base::Ok();
      case '/': out += '/'; return base::Ok();
      case 'b': out += '\b'; return base::Ok();
      case 'f': out += '\f'; return base::Ok();
      case 'n': out += '\n'; return base::Ok();
      case 'r': out += '\r'; return base::Ok();
      case 't': out += '\t'; return base::Ok();
      case 'u': break;
      default: return Error("unknown escape");
    }
    auto cp = Hex4();
    if (!cp) return base::Fail(cp.error());
    unsigned code = *cp;
    if (code >= 0xDC00 && code <= 0xDFFF) return Error("lone low surrogate");
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (!Consume("\\u")) return Error("high surrogate without its low half");
      auto low = Hex4();
      if (!low) return base::Fail(low.error());
      if (*low < 0xDC00 || *low > 0xDFFF) return Error("high surrogate without its low half");
      code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
    }
    AppendUtf8(out, code);
    return base::Ok();
  }

  base::Status ReadString(std::string& out) {
    ++at_;  // opening quote
    for (;;) {
      std::size_t run = at_;
      // Plain characters are copied in runs up to a quote, backslash or control character. The
      // cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and look
      // like control characters.
      while (at_ < s_.size() && s_[at_] != '"' && s_[at_] != '\\' && static_cast<unsigned char>(s_[at_]) >= 0x20) {
        ++at_;
      }
      out.append(s_.substr(run, at_ - run));
      if (at_ >= s_.size()) return Error("unterminated string");
      char c = s_[at_];
      if (c == '"') {
        ++at_;
        return base::Ok();
      }
      if (c != '\\') return Error("control character in string");
      ++at_;
      if (auto st = ReadEscape(out); !st) return st;
    }
  }

  std::string_view s_;
  std::size_t at_ = 0;
  int max_depth_;
};

base::Json ValueOf(const Node& n) {
  switch (n.kind) {
    case Kind::kNull: return nullptr;
    case Kind::kFalse: return false;
    case Kind::kTrue: return true;
    case Kind::kNumber: return NumberValue(n.text);
    case Kind::kString: return n.text;
    case Kind::kArray: {
      base::Json out = base::Json::array();
      for (const auto& item : n.items) out.push_back(ValueOf(item));
      return out;
    }
    case Kind::kObject: {
      base::Json out = base::Json::object();
      // Assigning by name in text order makes the last duplicate win, matching TreeBuild.
      for (std::size_t i = 0; i < n.items.size(); ++i) out[n.keys[i]] = ValueOf(n.items[i]);
      return out;
    }
  }
  return nullptr;
}

void WriteCanonical(const Node& n, std::string& out) {
  switch (n.kind) {
    case Kind::kNull: out += "null"; return;
    case Kind::kFalse: out += "false"; return;
    case Kind::kTrue: out += "true"; return;
    case Kind::kNumber: out += n.text; return;
    // The text was decoded on reading, so it is quoted and escaped afresh; different escapes of
    // the same string come out alike.
    case Kind::kString: out += base::DumpJson(base::Json(n.text)); return;
    case Kind::kArray:
      out += '[';
      for (std::size_t i = 0; i < n.items.size(); ++i) {
        if (i > 0) out += ',';
        WriteCanonical(n.items[i], out);
      }
      out += ']';
      return;
    case Kind::kObject: {
      // Sorted by name, each name once with its last value.
      std::vector<std::size_t> order(n.keys.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      // The sort must be stable: equal names then keep their text order, so the last of a run is
      // the last one written.
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return n.keys[a] < n.keys[b]; });
      out += '{';
      bool first = true;
      for (std::size_t k = 0; k < order.size(); ++k) {
        // Skips an entry when the next has the same name. {"b":1,"a":2,"a":3} sorts to indices 1,
        // 2, 0; index 1 is skipped and the result is {"a":3,"b":1}.
        if (k + 1 < order.size() && n.keys[order[k + 1]] == n.keys[order[k]]) continue;
        if (!first) out += ',';
        // A separate flag is needed because the entry at k = 0 may itself be skipped.
        first = false;
        out += base::DumpJson(base::Json(n.keys[order[k]]));
        out += ':';
        WriteCanonical(n.items[order[k]], out);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

JsonText::JsonText(std::unique_ptr<Node> root) : root_(std::move(root)) {}
// The moves and the destructor are defined here, where Node is complete, because unique_ptr needs
// the full type to delete it. A moved-from JsonText has a null root_, so Value() and Canonical()
// must not be called on it until it is assigned again.
JsonText::JsonText(JsonText&&) noexcept = default;
JsonText& JsonText::operator=(JsonText&&) noexcept = default;
JsonText::~JsonText() = default;

base::Result<JsonText> JsonText::Read(std::string_view text, int max_depth) {
  auto root = Reader<Node, NodeBuild>(text, max_depth).ReadDocument();
  if (!root) return base::Fail(root.error());
  return JsonText(std::make_unique<Node>(std::move(*root)));
}

// Numbers are converted as they are read, so their written digits are gone from the result; use
// Read where Canonical() is needed.
base::Result<base::Json> JsonText::ReadValue(std::string_view text, int max_depth) {
  return Reader<base::Json, TreeBuild>(text, max_depth).ReadDocument();
}

base::Json JsonText::Value() const { return ValueOf(*root_); }

std::string JsonText::Canonical() const {
  std::string out;
  WriteCanonical(*root_, out);
  return out;
}

}  // namespace orvalis::db::models
