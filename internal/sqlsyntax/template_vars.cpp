/*
 * Finds {{ name }} references in SQL text and writes variable values in their place. Both public
 * functions scan through ForEachReference, so the names one reports are those the other looks up.
 * Resolution copies the plain text between references and appends each value as TextForm renders
 * it, recursing into arrays and objects. Strings go in as they are, with no quotes added.
 */
#include "internal/sqlsyntax/template_vars.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "internal/base/text.h"

namespace orvalis::sqlsyntax {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

struct Reference {
  size_t begin = 0;
  size_t end = 0;  // one past the closing "}}"
  // Points into the scanned text, so it must not outlive that text.
  std::string_view name;
};

// The reference that starts exactly at `at`, if one does.
std::optional<Reference> ReferenceAt(std::string_view text, size_t at) {
  if (text.compare(at, 2, "{{") != 0) return std::nullopt;
  size_t i = at + 2;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i >= text.size() || !IsNameStart(text[i])) return std::nullopt;
  size_t name_begin = i;
  while (i < text.size() && IsNameChar(text[i])) ++i;
  size_t name_end = i;
  while (i < text.size() && IsSpace(text[i])) ++i;
  // An unclosed reference can leave i at text.size(); compare accepts that position and sees an
  // empty piece, so the text is not taken as a reference.
  if (text.compare(i, 2, "}}") != 0) return std::nullopt;
  return Reference{at, i + 2, text.substr(name_begin, name_end - name_begin)};
}

// Calls `visit` for every reference, left to right, without overlaps.
template <typename Visit>
void ForEachReference(std::string_view text, Visit visit) {
  size_t at = 0;
  while ((at = text.find("{{", at)) != std::string_view::npos) {
    if (auto ref = ReferenceAt(text, at)) {
      visit(*ref);
      at = ref->end;
    } else {
      // Moves one character, not two, since a reference may start at the second brace: in
      // "{{{x}}}" position 0 fails on the third "{", position 1 matches, and one brace stays on
      // each side.
      ++at;
    }
  }
}

// A number as the engine prints every number that comes from JSON: the
// fewest digits that read back the same, with an exponent below 1e-4 and
// from 1e+06 up (1e+06, 1.23456789e+08, 2.5, 1e-05).
std::string NumberText(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e_pos = sci.find('e');
  // The significant digits without the point: 123456789 arrives as "1.23456789e+08" and leaves
  // "123456789" here, with exponent 8 below.
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // from_chars takes a minus sign but no plus, so the plus is skipped: "e+08" gives 8, "e-05"
  // gives -5.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);

  std::string out = negative ? "-" : "";
  if (exponent < -4 || exponent >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    std::string exp_digits = std::to_string(std::abs(exponent));
    // At least two exponent digits, so 1000000 gives "1e+06" and not "1e+6".
    if (exp_digits.size() < 2) exp_digits.insert(0, "0");
    out += (exponent < 0 ? "e-" : "e+") + exp_digits;
  } else if (exponent < 0) {
    // 0.0001 has exponent -4 and digits "1": three zeros follow the point.
    out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  } else {
    // Digits before the point. 100000 has digits "1" and exponent 5, so five zeros pad it to six
    // places; 2.5 has exponent 0, so the point goes after the first digit.
    auto int_len = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits + std::string(int_len - digits.size(), '0');
    } else {
      out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return out;
}

std::string TextForm(const base::Json& value) {
  switch (value.type()) {
    case base::Json::value_t::null:
      return "<nil>";
    case base::Json::value_t::string:
      return value.get_ref<const std::string&>();
    case base::Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned:
    case base::Json::value_t::number_float:
      // Integers pass through double as well, so those beyond 2^53 may lose their last digits.
      return NumberText(value.get<double>());
    case base::Json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < value.size(); ++i) {
        if (i) out += " ";
        out += TextForm(value[i]);
      }
      return out + "]";
    }
    case base::Json::value_t::object: {
      // nlohmann's objects iterate in ascending key order already.
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += " ";
        first = false;
        out += key + ":" + TextForm(item);
      }
      return out + "]";
    }
    case base::Json::value_t::binary: {
      std::string out = "[";
      const auto& bytes = value.get_binary();
      for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += " ";
        out += std::to_string(bytes[i]);
      }
      return out + "]";
    }
    case base::Json::value_t::discarded:
      break;
  }
  return "<nil>";
}

}  // namespace

std::vector<std::string> TemplateReferenceNames(std::string_view sql) {
  std::vector<std::string> names;
  ForEachReference(sql, [&](const Reference& ref) {
    if (std::find(names.begin(), names.end(), ref.name) == names.end()) names.emplace_back(ref.name);
  });
  return names;
}

std::string ResolveSQLTemplateVariables(std::string_view sql, const TemplateVariables& variables) {
  std::string_view text = base::TrimSpace(sql);
  std::string out;
  // End of the part of text already written out. Values go to out and never back into text, so a
  // reference inside a value is not resolved.
  size_t copied = 0;
  ForEachReference(text, [&](const Reference& ref) {
    out.append(text.substr(copied, ref.begin - copied));
    auto it = variables.find(ref.name);
    // A missing variable reads the same as a null one; a caller that must tell them apart checks
    // the names first, as ValidateSQL does.
    out += it == variables.end() ? "<nil>" : TextForm(it->second);
    copied = ref.end;
  });
  out.append(text.substr(copied));
  return out;
}

}  // namespace orvalis::sqlsyntax
