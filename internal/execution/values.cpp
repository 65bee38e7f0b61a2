#include "internal/execution/values.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/core.h>

namespace orvalis::execution {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

void AppendBytes(std::string& out, std::string_view bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out += ']';
}

void AppendJson(std::string& out, const base::Json& j) {
  using T = base::Json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded:
      out += "<nil>";
      return;
    case T::boolean:
      out += j.get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float:
      out += FormatNumber(j.get<double>());
      return;
    case T::string:
      out += j.get_ref<const std::string&>();
      return;
    case T::binary: {
      const auto& b = j.get_binary();
      AppendBytes(out, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      return;
    }
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ' ';
        first = false;
        AppendJson(out, e);
      }
      out += ']';
      return;
    }
    case T::object: {
      // Objects are held sorted by key, which is the order the text form wants.
      out += "map[";
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendJson(out, v);
      }
      out += ']';
      return;
    }
  }
}

std::int64_t TruncateDouble(double d) {
  if (std::isnan(d)) return 0;
  double t = std::trunc(d);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (t >= kLimit || t < -kLimit) return 0;
  return static_cast<std::int64_t>(t);
}

}  // namespace

std::string FormatNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general);
  return std::string(buf, r.ptr);
}

std::string FormatTimestamp(const Timestamp& ts) {
  using namespace std::chrono;
  auto local = ts.time + seconds(ts.utc_offset_seconds);
  auto day = floor<days>(local);
  year_month_day ymd(day);
  auto rest = local - day;
  auto secs = duration_cast<seconds>(rest);
  std::int64_t nanos = (rest - secs).count();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                secs.count() / 3600, secs.count() / 60 % 60, secs.count() % 60);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  int offset = ts.utc_offset_seconds;
  int abs_offset = offset < 0 ? -offset : offset;
  std::string zone = fmt::format("{}{:02d}{:02d}", offset < 0 ? '-' : '+', abs_offset / 3600, abs_offset / 60 % 60);
  out += ' ';
  out += zone;
  out += ' ';
  out += offset == 0 ? "UTC" : zone;
  return out;
}

std::string TextForm(const base::Json& value) {
  std::string out;
  AppendJson(out, value);
  return out;
}

std::string TextForm(const Value& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return FormatNumber(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Bytes& b) const {
      std::string out;
      AppendBytes(out, b.data);
      return out;
    }
    std::string operator()(const Timestamp& t) const { return FormatTimestamp(t); }
    std::string operator()(const base::Json& j) const { return TextForm(j); }
  };
  return std::visit(Visitor{}, value.variant());
}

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
    have_digit = true;
    base = 8;
    if (i < text.size()) {
      char p = text[i];
      int prefixed = (p == 'x' || p == 'X') ? 16 : (p == 'o' || p == 'O') ? 8 : (p == 'b' || p == 'B') ? 2 : 0;
      if (prefixed != 0) {
        base = prefixed;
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
    if (magnitude > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return std::nullopt;
    magnitude = magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  if (!have_digit) return std::nullopt;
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
  std::size_t start = i;
  std::size_t digits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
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
