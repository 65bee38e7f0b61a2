/*
 * Turns values into text and reads numbers leniently from text. intFromAny dispatches on the kind
 * a Value holds and hands strings to ScanInt, doubles to TruncateDouble; the JSON overload
 * converts to a Value first and so follows the same rules. The scanners return nullopt for
 * unreadable input, which intFromAny turns into 0.
 */
#include "internal/execution/values.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace orvalis::execution {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Larger than any base used here, so the digit loop in ScanInt stops at this character.
  return 99;
}

std::int64_t TruncateDouble(double d) {
  if (std::isnan(d)) return 0;
  double t = std::trunc(d);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  // The limits differ because -2^63 fits in an int64 and 2^63 does not; casting a double outside
  // the range would be undefined behaviour.
  if (t >= kLimit || t < -kLimit) return 0;
  return static_cast<std::int64_t>(t);
}

}  // namespace

std::string CellText(const Value& cell) {
  if (const auto* b = cell.get_if<Bytes>()) return b->data;
  return TextForm(cell);
}

std::optional<std::int64_t> ScanInt(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  bool have_digit = false;
  if (i < text.size() && text[i] == '0') {
    ++i;
    // The zero is itself a digit, so "0" and "08" both read as 0; the 8 ends the octal number.
    have_digit = true;
    base = 8;
    if (i < text.size()) {
      char p = text[i];
      int prefixed = (p == 'x' || p == 'X') ? 16 : (p == 'o' || p == 'O') ? 8 : (p == 'b' || p == 'B') ? 2 : 0;
      if (prefixed != 0) {
        base = prefixed;
        // The zero now belongs to the prefix, so "0x" with no digit after it gives nullopt.
        have_digit = false;
        ++i;
      }
    }
  }
  // Accumulate the magnitude; the negative range reaches one further.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    int d = DigitValue(text[i]);
    if (d >= base) break;
    have_digit = true;
    // Tested before multiplying, so the magnitude cannot wrap. For "9223372036854775808" the last
    // step compares 922337203685477580 with (2^63 - 1 - 8) / 10 = 922337203685477579 and gives
    // nullopt.
    if (magnitude > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return std::nullopt;
    magnitude = magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  if (!have_digit) return std::nullopt;
  // The magnitude 2^63 has no positive int64 to negate, so the minimum is returned directly.
  if (negative) return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                               : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> ScanFloat(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // The number starts after the sign because from_chars rejects a leading plus; the minus is
  // applied at the end.
  std::size_t start = i;
  std::size_t digits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    // The exponent is taken only if a digit follows, so "1e" reads as 1.
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && IsDigit(text[j])) {
      while (j < text.size() && IsDigit(text[j])) ++j;
      i = j;
    }
  }
  double value = 0;
  auto r = std::from_chars(text.data() + start, text.data() + i, value, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != text.data() + i) return std::nullopt;
  return negative ? -value : value;
}

std::int64_t intFromAny(const Value& value) {
  if (const auto* s = value.get_if<std::string>()) return ScanInt(*s).value_or(0);
  if (const auto* i = value.get_if<std::int64_t>()) return *i;
  if (const auto* d = value.get_if<double>()) return TruncateDouble(*d);
  return 0;
}

std::int64_t intFromAny(const base::Json& value) { return intFromAny(Value::FromJson(value)); }

}  // namespace orvalis::execution
