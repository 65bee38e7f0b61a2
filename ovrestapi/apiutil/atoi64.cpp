#include <cstdint>
#include <limits>

#include "ovrestapi/apiutil/apiutil.h"

namespace orvalis::apiutil {

namespace {

// The length of the white-space character at the start of `s`, 0 when none:
// ASCII blanks and the Unicode space characters (U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::size_t SpaceLength(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c0 = static_cast<unsigned char>(s[0]);
  if (c0 == ' ' || (c0 >= '\t' && c0 <= '\r')) return 1;
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  if (c0 == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c0 == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (c0 == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    return 3;
  }
  if (c0 == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (c0 == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Digits of `base` with `_` between them; an underscore must follow a digit
// (or the prefix) and be followed by one. `digits` holds no sign or prefix.
std::optional<std::uint64_t> DigitsValue(std::string_view digits, int base, bool after_prefix, std::uint64_t limit) {
  bool last_digit = after_prefix;  // a prefix counts as a digit before `_`
  bool any = false;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c == '_') {
      if (!last_digit) return std::nullopt;
      last_digit = false;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return std::nullopt;
    auto ub = static_cast<std::uint64_t>(base);
    auto ud = static_cast<std::uint64_t>(d);
    if (v > (limit - ud) / ub) return std::nullopt;
    v = v * ub + ud;
    last_digit = true;
    any = true;
  }
  if (!any || !last_digit) return std::nullopt;
  return v;
}

}  // namespace

std::int64_t Atoi64(std::string_view text) {
  std::size_t i = 0;
  while (std::size_t n = SpaceLength(text.substr(i))) i += n;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';

  int base = 10;
  bool prefixed = false;
  std::size_t start = i;  // first character of the digits proper
  if (i < text.size() && text[i] == '0') {
    char next = i + 1 < text.size() ? Lower(text[i + 1]) : '\0';
    if (next == 'b' || next == 'o' || next == 'x') {
      base = next == 'b' ? 2 : next == 'o' ? 8 : 16;
      prefixed = true;
      start = i + 2;
    } else {
      base = 8;  // the leading 0 is itself an octal digit
    }
  }
  std::size_t end = start;
  while (end < text.size() && (text[end] == '_' || DigitValue(text[end]) < base)) ++end;

  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto v = DigitsValue(text.substr(start, end - start), base, prefixed, negative ? kMax + 1 : kMax);
  if (!v) return 0;
  if (negative) return *v == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*v);
  return static_cast<std::int64_t>(*v);
}

std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto v = DigitsValue(text, 10, false, negative ? kMax + 1 : kMax);
  if (!v) return std::nullopt;
  if (negative) return *v == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*v);
  return static_cast<std::int64_t>(*v);
}

std::int64_t DecimalInRange(const std::optional<std::string>& text, std::int64_t lo, std::int64_t hi,
                            std::int64_t fallback) {
  if (!text) return fallback;
  auto v = ParseDecimal(*text);
  if (!v || *v < lo || *v > hi) return fallback;
  return *v;
}

}  // namespace orvalis::apiutil
