#include "pkg/sqlutil/sql_template.h"

#include <algorithm>
#include <optional>

#include "internal/base/text.h"
#include "pkg/sqlutil/text_form.h"

namespace orvalis::sqlutil {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

struct Reference {
  size_t begin = 0;
  size_t end = 0;  // one past the closing "}}"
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
      ++at;
    }
  }
}

}  // namespace

std::vector<std::string> TemplateReferenceNames(std::string_view sql) {
  std::vector<std::string> names;
  ForEachReference(sql, [&](const Reference& ref) {
    if (std::find(names.begin(), names.end(), ref.name) == names.end()) names.emplace_back(ref.name);
  });
  return names;
}

std::string ResolveSQLTemplateVariables(std::string_view sql, const Vars& variables) {
  std::string_view text = base::TrimSpace(sql);
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  ForEachReference(text, [&](const Reference& ref) {
    out.append(text.substr(copied, ref.begin - copied));
    auto it = variables.find(ref.name);
    out += it == variables.end() ? "<nil>" : TextForm(it->second);
    copied = ref.end;
  });
  out.append(text.substr(copied));
  return out;
}

}  // namespace orvalis::sqlutil
