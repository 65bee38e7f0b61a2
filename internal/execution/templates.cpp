#include "internal/execution/templates.h"

#include "internal/base/text.h"

namespace orvalis::execution {

namespace {

bool IsSqlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// Matches "{{" \s* name \s* "}}" at `pos`; returns the end and the name.
bool MatchSqlReference(std::string_view text, std::size_t pos, std::size_t& end, std::string_view& name) {
  std::size_t i = pos + 2;
  while (i < text.size() && IsSqlSpace(text[i])) ++i;
  if (i >= text.size() || !IsNameStart(text[i])) return false;
  std::size_t name_begin = i;
  while (i < text.size() && IsNameChar(text[i])) ++i;
  name = text.substr(name_begin, i - name_begin);
  while (i < text.size() && IsSqlSpace(text[i])) ++i;
  if (text.substr(i, 2) != "}}") return false;
  end = i + 2;
  return true;
}

}  // namespace

ReferenceScan FindReference(std::string_view text, std::size_t from) {
  std::size_t dollar = text.find("${", from);
  std::size_t braces = text.find("{{", from);
  ReferenceScan scan;
  if (dollar == std::string_view::npos && braces == std::string_view::npos) return scan;
  bool is_dollar = dollar < braces;
  scan.begin = is_dollar ? dollar : braces;
  std::size_t close = text.find(is_dollar ? "}" : "}}", scan.begin + 2);
  if (close == std::string_view::npos) {
    scan.kind = ReferenceScan::Kind::kUnclosed;
    scan.end = scan.begin + 2;
    return scan;
  }
  scan.kind = ReferenceScan::Kind::kReference;
  scan.name = base::TrimSpace(text.substr(scan.begin + 2, close - scan.begin - 2));
  scan.end = close + (is_dollar ? 1 : 2);
  return scan;
}

std::string substituteVars(std::string_view text, const Vars* vars) {
  if (vars == nullptr) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    ReferenceScan scan = FindReference(text, pos);
    if (scan.kind == ReferenceScan::Kind::kNone) break;
    out.append(text.substr(pos, scan.begin - pos));
    auto it = scan.kind == ReferenceScan::Kind::kReference ? vars->find(scan.name) : vars->end();
    if (it != vars->end()) {
      out += TextForm(it->second);
    } else {
      out.append(text.substr(scan.begin, scan.end - scan.begin));
    }
    pos = scan.end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string ResolveSQLTemplateVariables(std::string_view sql, const Vars& variables) {
  std::string_view text = base::TrimSpace(sql);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  std::size_t copied = 0;
  while ((pos = text.find("{{", pos)) != std::string_view::npos) {
    std::size_t end = 0;
    std::string_view name;
    if (!MatchSqlReference(text, pos, end, name)) {
      ++pos;
      continue;
    }
    out.append(text.substr(copied, pos - copied));
    auto it = variables.find(name);
    out += it == variables.end() ? "<nil>" : TextForm(it->second);
    pos = copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace orvalis::execution
