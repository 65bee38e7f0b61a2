/*
 * Converts between instants and date texts by way of Civil, a broken-down wall-clock time with its
 * offset. Writers go from Time through ToCivil to text; parsers move a Reader over the text, fill
 * a Civil and let FromCivil check the ranges and subtract the offset. Text that does not match
 * gives nullopt. The local forms ask the C library for the zone's offset at the instant being
 * written, so their output depends on the process's time zone.
 */
#include "internal/base/time_text.h"

#include <ctime>

#include <fmt/core.h>

#include "internal/base/text.h"

namespace orvalis::base {

namespace {

using namespace std::chrono;

// The clock fields are wall-clock values at offset_seconds. Fields that a parser does not reach
// stay zero, which is why a missing offset means UTC and a date alone means midnight.
struct Civil {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  std::int64_t offset_seconds = 0;
};

// Expects nanos from 0 to 999999999. With trimming, 250000000 becomes ".25", and zero becomes an
// empty text without the point.
std::string FractionDigits(std::int64_t nanos, int max_digits, bool trim) {
  std::string digits = fmt::format("{:09d}", nanos).substr(0, static_cast<std::size_t>(max_digits));
  if (trim) {
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
  }
  return digits.empty() ? "" : "." + digits;
}

Civil ToCivil(Time t, std::int64_t offset_seconds) {
  auto local = t + seconds(offset_seconds);
  // floor rounds towards the past, so one second before the epoch falls on 1969-12-31 with a rest
  // of 23:59:59; the rest is never negative.
  auto day = floor<days>(local);
  year_month_day ymd(day);
  auto rest = local - day;
  Civil c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  auto secs = duration_cast<seconds>(rest);
  c.hour = static_cast<unsigned>(secs.count() / 3600);
  c.minute = static_cast<unsigned>(secs.count() / 60 % 60);
  c.second = static_cast<unsigned>(secs.count() % 60);
  c.nanos = (rest - secs).count();
  c.offset_seconds = offset_seconds;
  return c;
}

std::string OffsetText(std::int64_t offset_seconds) {
  char sign = offset_seconds < 0 ? '-' : '+';
  // Dividing the magnitude keeps both parts positive: -34200 gives "-09:30".
  std::int64_t a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  return fmt::format("{}{:02d}:{:02d}", sign, a / 3600, a / 60 % 60);
}

// A cursor over the text being read; each reader consumes on success.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool AtEnd() const { return pos_ == s_.size(); }
  bool Char(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Reads exactly n digits. On failure neither the cursor nor `out` changes.
  bool Digits(std::size_t n, unsigned& out) {
    if (pos_ + n > s_.size()) return false;
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  // A fraction after the point: 1 to 9 digits.
  bool Fraction(std::int64_t& nanos) {
    std::size_t start = pos_;
    std::int64_t v = 0;
    // A tenth digit stays unread, and the callers then refuse the text because it is neither an
    // offset, a separator nor the end.
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9' && pos_ - start < 9) {
      v = v * 10 + (s_[pos_] - '0');
      ++pos_;
    }
    std::size_t n = pos_ - start;
    if (n == 0) return false;
    // Scales to nanoseconds: "25" lacks seven digits, so 25 becomes 250000000.
    for (std::size_t i = n; i < 9; ++i) v *= 10;
    nanos = v;
    return true;
  }
  std::string_view Rest() const { return s_.substr(pos_); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Writes month and day as it goes, so a failure can leave `c` half filled; each attempt at a form
// therefore starts with a fresh Reader and Civil.
bool ReadDate(Reader& r, Civil& c) {
  unsigned y = 0;
  if (!r.Digits(4, y) || !r.Char('-') || !r.Digits(2, c.month) || !r.Char('-') || !r.Digits(2, c.day)) return false;
  c.year = static_cast<int>(y);
  return true;
}

// HH:MM, then :SS[.frac] when `with_seconds`.
bool ReadClock(Reader& r, Civil& c, bool with_seconds) {
  if (!r.Digits(2, c.hour) || !r.Char(':') || !r.Digits(2, c.minute)) return false;
  if (!with_seconds) return true;
  if (!r.Char(':') || !r.Digits(2, c.second)) return false;
  // The fraction is optional, but a point must be followed by at least one digit.
  if (r.Char('.') && !r.Fraction(c.nanos)) return false;
  return true;
}

bool ReadOffset(Reader& r, Civil& c, bool with_colon) {
  bool negative = false;
  if (r.Char('-')) {
    negative = true;
  } else if (!r.Char('+')) {
    return false;
  }
  unsigned h = 0, m = 0;
  if (!r.Digits(2, h)) return false;
  if (with_colon && !r.Char(':')) return false;
  if (!r.Digits(2, m)) return false;
  if (h > 23 || m > 59) return false;
  // The cast to a signed type comes before the sign, since negating the unsigned sum would wrap:
  // -0930 gives -34200.
  c.offset_seconds = (negative ? -1 : 1) * static_cast<std::int64_t>(h * 3600 + m * 60);
  return true;
}

std::optional<Time> FromCivil(const Civil& c) {
  year_month_day ymd{year{c.year}, month{c.month}, day{c.day}};
  // The readers only prove that digits are there, so ranges are checked here: 2025-02-30 is
  // refused, and so is a leap second written as 60.
  if (!ymd.ok() || c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
  Time t = sys_days(ymd) + hours(c.hour) + minutes(c.minute) + seconds(c.second) + nanoseconds(c.nanos);
  // A positive offset is ahead of UTC, so it is taken off: 14:03 at +02:00 is 12:03 UTC.
  return t - seconds(c.offset_seconds);
}

// "2006-01-02 15:04:05.999999999 -0700 MST"
std::optional<Time> ParseLongForm(std::string_view text) {
  Reader r(text);
  Civil c;
  if (!ReadDate(r, c) || !r.Char(' ') || !ReadClock(r, c, true) || !r.Char(' ') || !ReadOffset(r, c, false) ||
      !r.Char(' ')) {
    return std::nullopt;
  }
  // The abbreviation must be present, but only its characters are checked; the numeric offset
  // alone decides the instant.
  std::string_view abbr = r.Rest();
  if (abbr.empty()) return std::nullopt;
  for (char ch : abbr) {
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' ||
              ch == '-';
    if (!ok) return std::nullopt;
  }
  return FromCivil(c);
}

}  // namespace

std::string FormatStoredTime(Time t) {
  Civil c = ToCivil(t, 0);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{}+00:00", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, FractionDigits(c.nanos, 9, true));
}

std::optional<Time> ParseStoredTime(std::string_view text) {
  std::string_view long_text = text;
  // Drops a tail such as "m=+0.000123". Only the long form gets this cut and the trim; the forms
  // below must fit without surrounding spaces.
  if (auto m = long_text.find("m="); m != std::string_view::npos) long_text = long_text.substr(0, m);
  if (auto t = ParseLongForm(TrimSpace(long_text))) return t;

  std::string_view s = text;
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  for (char sep : {' ', 'T'}) {
    // With seconds (and optional fraction), with or without the offset.
    {
      Reader r(s);
      Civil c;
      if (ReadDate(r, c) && r.Char(sep) && ReadClock(r, c, true)) {
        // Once the shape fits, the answer is final: an hour of 25 gives nullopt here and no later
        // form is tried.
        if (r.AtEnd()) return FromCivil(c);
        if (ReadOffset(r, c, true) && r.AtEnd()) return FromCivil(c);
      }
    }
  }
  for (char sep : {' ', 'T'}) {
    Reader r(s);
    Civil c;
    if (ReadDate(r, c) && r.Char(sep) && ReadClock(r, c, false) && r.AtEnd()) return FromCivil(c);
  }
  Reader r(s);
  Civil c;
  if (ReadDate(r, c) && r.AtEnd()) return FromCivil(c);
  return std::nullopt;
}

std::string FormatRFC3339(Time t) {
  Civil c = ToCivil(t, 0);
  // Written digit by digit: lists write two of these per row. A Time
  // counts nanoseconds in 64 bits, so its years (1677 to 2262) have four
  // digits.
  char text[31];
  char* p = text;
  // Fills a field from its last digit back, which pads it with zeros: 7 in two digits is "07".
  auto put = [&p](unsigned v, int digits) {
    for (int i = digits - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
    p += digits;
  };
  put(static_cast<unsigned>(c.year), 4);
  *p++ = '-';
  put(c.month, 2);
  *p++ = '-';
  put(c.day, 2);
  *p++ = 'T';
  put(c.hour, 2);
  *p++ = ':';
  put(c.minute, 2);
  *p++ = ':';
  put(c.second, 2);
  if (c.nanos > 0) {
    *p++ = '.';
    // At least one of the nine digits is not zero, so the trimming stops before it reaches the
    // point.
    put(static_cast<unsigned>(c.nanos), 9);
    while (p[-1] == '0') --p;
  }
  *p++ = 'Z';
  return std::string(text, p);
}

// Stricter than ParseStoredTime: a zone is required, as Z or as a signed HH:MM, and a space cannot
// stand in for the T.
std::optional<Time> ParseRFC3339(std::string_view text) {
  Reader r(text);
  Civil c;
  if (!ReadDate(r, c) || !(r.Char('T') || r.Char('t')) || !ReadClock(r, c, true)) return std::nullopt;
  if (r.Char('Z') || r.Char('z')) {
    if (!r.AtEnd()) return std::nullopt;
    return FromCivil(c);
  }
  if (!ReadOffset(r, c, true) || !r.AtEnd()) return std::nullopt;
  return FromCivil(c);
}

namespace {
// Looks the offset up for this instant rather than for now, so summer and winter times in one zone
// can differ.
std::int64_t LocalOffsetSeconds(Time t) {
  std::time_t secs = system_clock::to_time_t(time_point_cast<system_clock::duration>(floor<seconds>(t)));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm.tm_gmtoff;
}
}  // namespace

std::string FormatRFC3339At(Time t, std::chrono::seconds offset) {
  Civil c = ToCivil(t, offset.count());
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, FractionDigits(c.nanos, 9, true), offset.count() == 0 ? "Z" : OffsetText(offset.count()));
}

std::string FormatRFC3339Local(Time t) { return FormatRFC3339At(t, seconds(LocalOffsetSeconds(t))); }

// Milliseconds are cut, not rounded, and keep their zeros: 123456789 ns gives ".123" and a whole
// second gives ".000".
std::string FormatLogTime(Time t) {
  std::time_t secs = system_clock::to_time_t(time_point_cast<system_clock::duration>(floor<seconds>(t)));
  std::tm tm{};
  localtime_r(&secs, &tm);
  Civil c = ToCivil(t, tm.tm_gmtoff);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}{}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, c.nanos / 1000000, OffsetText(tm.tm_gmtoff));
}

}  // namespace orvalis::base
