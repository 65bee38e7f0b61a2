/*
 * Turns raw bytes into printable forms and offers trimming, lower-casing and hex conversion. Quote
 * and HasUnprintable share one UTF-8 decoder and one printability test, so they agree on which
 * characters are unprintable, while QuoteHexEscaped looks at single bytes and escapes valid
 * non-ASCII text too. Letter case, spaces and hex digits are tested as ASCII, independent of the
 * locale.
 */
#include "internal/base/text.h"

#include <cstdint>

#include <fmt/core.h>

namespace orvalis::base {

namespace {

// Decodes one UTF-8 character at `s[i]`; returns its length, or 0 when the
// bytes there are not valid UTF-8.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& rune) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  // 80 to BF are continuation bytes and C0 and C1 could only start overlong forms, so they get
  // length 0; a lead byte above F4 would pass U+10FFFF.
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len == 0 || c > 0xF4 || i + len > s.size()) return 0;
  // Keeps the payload bits of the lead byte. For C3 A9 the mask is 0xFF >> 3 = 0x1F, which leaves
  // 3, and (3 << 6) | 0x29 gives U+00E9.
  char32_t r = c & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // Overlong forms, values past U+10FFFF and surrogates have well-formed bytes but are still not
  // valid UTF-8.
  if ((len == 3 && r < 0x800) || (len == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
      (r >= 0xD800 && r <= 0xDFFF)) {
    return 0;
  }
  rune = r;
  return len;
}

// Rejects control characters, the soft hyphen, line and paragraph separators, the byte order mark
// and the zero-width and direction marks U+200B to U+200F. Other code points count as printable,
// even unassigned ones.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    std::size_t len = DecodeRune(text, i, rune);
    if (len == 0) {
      // Only this byte is escaped and decoding resumes at the next one, so a valid character right
      // after it is kept.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (rune) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintable(rune)) {
          out.append(text.substr(i, len));
        } else if (rune < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(rune));
        } else if (rune < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(rune));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Newline becomes \x0a here, not \n, and DEL (0x7f) passes unchanged, whereas Quote writes \x7f.
std::string QuoteHexEscaped(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x80) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

// Quotes and backslashes do not count, although Quote escapes them; an invalid byte does.
bool HasUnprintable(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    std::size_t len = DecodeRune(text, i, rune);
    if (len == 0 || !IsPrintable(rune)) return true;
    i += len;
  }
  return false;
}

// The result is a view into the caller's bytes and must not outlive them; text of spaces alone
// yields an empty view.
std::string_view TrimSpace(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that the shift cannot give a negative index: 0xAF yields "af".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return Fail("odd length hex text");
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]);
    int lo = digit(hex[i + 1]);
    // Names the first bad digit of the pair: the g in both "g1" and "1g".
    if (hi < 0 || lo < 0) return Fail("invalid hex digit " + Quote(hex.substr(hi < 0 ? i : i + 1, 1)));
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace orvalis::base
