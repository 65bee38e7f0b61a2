/*
 * Replaces variable references in a text in one left-to-right pass. FindReference locates the next
 * opener and its closer; substituteVars copies the text before it, writes the value or the
 * original characters, and resumes at scan.end. That position is at least two past begin, so each
 * round advances and the loop ends.
 */
#include "internal/execution/templates.h"

#include "internal/base/text.h"

namespace orvalis::execution {

ReferenceScan FindReference(std::string_view text, std::size_t from) {
  std::size_t dollar = text.find("${", from);
  std::size_t braces = text.find("{{", from);
  ReferenceScan scan;
  if (dollar == std::string_view::npos && braces == std::string_view::npos) return scan;
  // npos is the largest size_t, so an opener that is absent loses to one that was found.
  bool is_dollar = dollar < braces;
  scan.begin = is_dollar ? dollar : braces;
  std::size_t close = text.find(is_dollar ? "}" : "}}", scan.begin + 2);
  if (close == std::string_view::npos) {
    scan.kind = ReferenceScan::Kind::kUnclosed;
    // Only the opener is consumed, so later references are still found.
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

}  // namespace orvalis::execution
