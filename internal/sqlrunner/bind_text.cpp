/*
 * Writes timestamps and JSON values as text, and reads time text back into a Timestamp. The parser
 * moves one view from left to right: ReadInt and Expect take what matches off its front, and
 * anything left at the end is a failure. Only the date is required; time, fraction and offset may
 * be absent.
 */
#include "internal/sqlrunner/bind_text.h"

#include <charconv>
#include <chrono>

#include "internal/base/json.h"
#include "internal/base/time_text.h"

namespace orvalis::sqlrunner {

std::string TimestampText(const sqlutil::Timestamp& t) { return base::FormatStoredTime(t.time); }

std::string JsonText(const sqlutil::Value& v) { return base::DumpJson(v.ToJson()); }

namespace {

bool ReadInt(std::string_view& s, std::size_t digits, int& out) {
  if (s.size() < digits) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + digits, out);
  if (ec != std::errc() || ptr != s.data() + digits) return false;
  s.remove_prefix(digits);
  return true;
}

bool Expect(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

std::optional<sqlutil::Timestamp> ParseDatabaseTime(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h = 0, mi = 0, sec = 0;
  if (!ReadInt(s, 4, y) || !Expect(s, '-') || !ReadInt(s, 2, mo) || !Expect(s, '-') || !ReadInt(s, 2, d)) {
    return std::nullopt;
  }
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  if (!ymd.ok() || y == 0) return std::nullopt;
  nanoseconds frac{0};
  if (!s.empty() && (s[0] == ' ' || s[0] == 'T')) {
    s.remove_prefix(1);
    if (!ReadInt(s, 2, h) || !Expect(s, ':') || !ReadInt(s, 2, mi) || !Expect(s, ':') || !ReadInt(s, 2, sec)) {
      return std::nullopt;
    }
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::int64_t ns = 0;
      int n = 0;
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        // Digits after the ninth are dropped without rounding; shorter fractions are padded below,
        // so ".5" becomes 500000000 ns.
        if (n < 9) {
          ns = ns * 10 + (s[0] - '0');
          ++n;
        }
        s.remove_prefix(1);
      }
      for (; n < 9; ++n) ns *= 10;
      frac = nanoseconds{ns};
    }
  }
  int offset = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    int sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
    int oh = 0, om = 0, os = 0;
    if (!ReadInt(s, 2, oh)) return std::nullopt;
    if (Expect(s, ':')) {
      if (!ReadInt(s, 2, om)) return std::nullopt;
      if (Expect(s, ':') && !ReadInt(s, 2, os)) return std::nullopt;
    }
    // The sign covers all parts: "-03:30" gives -(10800 + 1800) = -12600 seconds.
    offset = sign * (oh * 3600 + om * 60 + os);
  } else if (!s.empty() && s[0] == 'Z') {
    s.remove_prefix(1);
  }
  if (!s.empty()) return std::nullopt;
  auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + frac;
  // Subtracting the offset gives the instant in UTC: 13:00 at +02 is stored as 11:00 with offset
  // 7200. Text without an offset counts as UTC.
  return sqlutil::Timestamp{base::Time{local - seconds{offset}}, offset};
}

}  // namespace orvalis::sqlrunner
