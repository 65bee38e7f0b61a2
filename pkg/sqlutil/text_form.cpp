#include "pkg/sqlutil/text_form.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/core.h>

namespace orvalis::sqlutil {

namespace {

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

}  // namespace orvalis::sqlutil
