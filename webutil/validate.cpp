#include "webutil/validate.h"

#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <string>

#include <re2/re2.h>

#include "internal/base/text.h"

namespace orvalis::webutil {

namespace {

const RE2& LabelPattern() {
  static const RE2* re = new RE2("^[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?$");
  return *re;
}
// Compiled when the library loads, as the pattern is used on every check.
[[maybe_unused]] const RE2& kLabelPatternAtLoad = LabelPattern();

constexpr std::size_t kMaxAddressBytes = 4096;
constexpr int kMaxCommentDepth = 16;

// A single-address parser for the RFC 5322 mailbox forms people type:
// addr-spec, or a phrase (atoms and quoted strings) before "<addr-spec>",
// with white space and comments between tokens. Non-ASCII bytes count as
// atom text (RFC 6532).
class MailboxParser {
 public:
  explicit MailboxParser(std::string_view s) : s_(s) {}

  // The address "local@domain" with a quoted local part unquoted.
  std::optional<std::string> Parse() {
    std::size_t start = pos_;
    if (auto spec = AddrSpec()) {
      if (SkipCFWS() && pos_ == s_.size()) return spec;
    }
    pos_ = start;
    if (!SkipCFWS()) return std::nullopt;
    if (Peek() != '<') {
      if (!Phrase()) return std::nullopt;
    }
    if (!SkipCFWS() || Peek() != '<') return std::nullopt;
    ++pos_;
    auto spec = AddrSpec();
    if (!spec || Peek() != '>') return std::nullopt;
    ++pos_;
    if (!SkipCFWS() || pos_ != s_.size()) return std::nullopt;
    return spec;
  }

 private:
  static bool IsAtext(unsigned char c) {
    if (c >= 0x80) return true;
    if (std::isalnum(c) != 0) return true;
    return c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
  }
  static bool IsWsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

  // White space and (nested) comments; false on an unterminated comment.
  bool SkipCFWS() {
    for (;;) {
      while (pos_ < s_.size() && IsWsp(s_[pos_])) ++pos_;
      if (Peek() != '(') return true;
      if (!Comment(0)) return false;
    }
  }
  bool Comment(int depth) {
    if (depth > kMaxCommentDepth) return false;
    ++pos_;  // '('
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ')') {
        ++pos_;
        return true;
      }
      if (c == '(') {
        if (!Comment(depth + 1)) return false;
        continue;
      }
      if (c == '\\') ++pos_;
      ++pos_;
    }
    return false;
  }

  // One atom; with `dots`, a dot-atom (no leading, trailing or double dot).
  std::optional<std::string> Atom(bool dots) {
    std::size_t start = pos_;
    while (pos_ < s_.size() && (IsAtext(static_cast<unsigned char>(s_[pos_])) || (dots && s_[pos_] == '.'))) ++pos_;
    std::string_view atom = s_.substr(start, pos_ - start);
    if (atom.empty()) return std::nullopt;
    if (dots && (atom.front() == '.' || atom.back() == '.' || atom.find("..") != std::string_view::npos)) {
      return std::nullopt;
    }
    return std::string(atom);
  }

  std::optional<std::string> QuotedString() {
    ++pos_;  // '"'
    std::string out;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        if (++pos_ >= s_.size()) return std::nullopt;
        c = static_cast<unsigned char>(s_[pos_]);
      } else if (c < 0x20 && c != '\t') {
        return std::nullopt;
      }
      if (c == 0x7f) return std::nullopt;
      out += static_cast<char>(c);
      ++pos_;
    }
    return std::nullopt;
  }

  std::optional<std::string> AddrSpec() {
    if (!SkipCFWS()) return std::nullopt;
    std::optional<std::string> local = Peek() == '"' ? QuotedString() : Atom(true);
    if (!local || local->empty()) return std::nullopt;
    if (!SkipCFWS() || Peek() != '@') return std::nullopt;
    ++pos_;
    if (!SkipCFWS()) return std::nullopt;
    auto domain = Atom(true);
    if (!domain) return std::nullopt;
    if (!SkipCFWS()) return std::nullopt;
    return *local + "@" + *domain;
  }

  // A display name: one or more words (atoms, dotted for old mailers, or
  // quoted strings).
  bool Phrase() {
    int words = 0;
    for (;;) {
      if (!SkipCFWS()) return false;
      if (Peek() == '"') {
        if (!QuotedString()) return false;
      } else if (!Atom(false)) {
        // Dots in names ("J. Smith") are common and accepted.
        if (Peek() != '.') break;
        ++pos_;
      }
      ++words;
    }
    return words > 0;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> ParseMailbox(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty() || text.size() > kMaxAddressBytes) return std::nullopt;
  return MailboxParser(text).Parse();
}

bool IsEmail(std::string_view text) {
  auto address = ParseMailbox(text);
  if (!address) return false;
  auto at = address->find('@');
  if (at == std::string::npos || address->find('@', at + 1) != std::string::npos) return false;
  std::string_view local = std::string_view(*address).substr(0, at);
  std::string_view domain = std::string_view(*address).substr(at + 1);
  if (local.empty() || domain.empty()) return false;
  return IsFQDN(domain) || IsIP(domain);
}

bool IsFQDN(std::string_view text) {
  text = base::TrimSpace(text);
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253 || text.find('.') == std::string_view::npos) return false;
  for (std::size_t start = 0;;) {
    std::size_t dot = text.find('.', start);
    std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Lengths first: the pattern then only ever sees short labels.
    if (label.empty() || label.size() > 63) return false;
    if (!RE2::FullMatch(re2::StringPiece(label.data(), label.size()), LabelPattern())) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool IsIP(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty() || text.size() > 64) return false;
  std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace orvalis::webutil
