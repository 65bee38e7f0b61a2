/*
 * Converts between nanosecond counts and text such as "1h30m". Formatting picks a single small
 * unit below one second and an hours, minutes and seconds form from there on. Parsing consumes
 * number and unit pairs from the left and adds them up as an unsigned magnitude, applying the sign
 * last. Both directions treat the most negative value specially, because its magnitude does not
 * fit in a signed 64-bit integer.
 */
#include "internal/base/duration.h"

#include <cstdint>
#include <limits>

#include "internal/base/text.h"

namespace orvalis::base {

namespace {

// Writes v / 10^prec with trailing fraction zeros (and a bare point) dropped.
std::string Fraction(std::uint64_t v, int prec) {
  std::string digits;
  bool printed = false;
  // Takes digits from the right and starts keeping them at the first nonzero one: 1500 with prec 3
  // drops two zeros, keeps 5 and leaves v = 1, giving "1.5".
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    printed = printed || digit != 0;
    if (printed) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (printed) out += "." + digits;
  return out;
}

Error DurationError(std::string_view reason, std::string_view text) {
  return Error(std::string("time: ") + std::string(reason) + " " + QuoteHexEscaped(text));
}

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};

// Matched by whole name, so the order does not matter; both code points for the micro prefix are
// accepted.
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // micro sign
    {"\xCE\xBCs", 1000},  // Greek small letter mu
    {"ms", 1000000},
    {"s", 1000000000ULL},
    {"m", 60ULL * 1000000000ULL},
    {"h", 3600ULL * 1000000000ULL},
};

}  // namespace

std::string FormatDuration(Duration d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool negative = n < 0;
  // Magnitude as unsigned so the most negative value does not overflow.
  std::uint64_t u = negative ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = Fraction(u, 3) + "\xC2\xB5s";
    } else {
      out = Fraction(u, 6) + "ms";
    }
  } else {
    std::uint64_t seconds_frac = u % 60000000000ULL;  // seconds part with fraction, in ns
    std::uint64_t minutes_total = u / 60000000000ULL;
    // Seconds are written even when zero, and minutes whenever there are hours, so one hour reads
    // "1h0m0s". For 90s, seconds_frac is 30000000000 and minutes_total is 1, giving "1m30s".
    out = Fraction(seconds_frac, 9) + "s";
    if (minutes_total > 0) {
      out = std::to_string(minutes_total % 60) + "m" + out;
      std::uint64_t hours = minutes_total / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit; testing after the sign is removed also admits
  // "-0" and "+0".
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(DurationError("invalid duration", text));

  // Sum in unsigned nanoseconds; the limit allows exactly INT64_MIN when negative.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) +
                              (negative ? 1 : 0);
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(DurationError("invalid duration", text));
    // Whole part.
    std::uint64_t whole = 0;
    bool overflow = false;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tests before multiplying: at or below this bound, whole * 10 + 9 still fits in 64 bits.
      if (whole > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
    }
    bool had_whole = i > 0;
    // Fraction.
    std::uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      std::size_t start = i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (frac > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) continue;  // extra digits add nothing
        frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
        scale *= 10;
      }
      had_frac = i > start;
    }
    // Digits on one side of the point are enough, so ".5s" and "1.s" pass while ".s" is refused.
    if (overflow || (!had_whole && !had_frac)) return Fail(DurationError("invalid duration", text));
    s.remove_prefix(i);
    // Unit: everything up to the next digit or point.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    // Reached for a trailing bare number, such as the 30 in "1h30".
    if (u == 0) return Fail(DurationError("missing unit in duration", text));
    std::string_view unit_name = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const auto& candidate : kUnits) {
      if (candidate.name == unit_name) unit = &candidate;
    }
    if (unit == nullptr) {
      return Fail(Error("time: unknown unit " + QuoteHexEscaped(unit_name) + " in duration " +
                        QuoteHexEscaped(text)));
    }
    // Dividing the limit avoids a product that wraps: for hours the quotient is 2562047, so
    // "3000000h" is refused here.
    if (whole > limit / unit->nanos) return Fail(DurationError("invalid duration", text));
    std::uint64_t value = whole * unit->nanos;
    if (frac > 0) {
      // For ".5s", frac is 5 and scale is 10, which adds 500000000. Only the fraction goes through
      // floating point, and anything below a nanosecond is cut off; the whole part stays exact.
      value += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit->nanos) / scale));
      if (value > limit) return Fail(DurationError("invalid duration", text));
    }
    total += value;
    if (total > limit) return Fail(DurationError("invalid duration", text));
  }
  if (negative) {
    // For negative input the limit is 2^63, which cannot be negated as a signed value, so the
    // minimum is returned directly.
    return Duration(total == limit ? std::numeric_limits<std::int64_t>::min()
                                   : -static_cast<std::int64_t>(total));
  }
  return Duration(static_cast<std::int64_t>(total));
}

}  // namespace orvalis::base
