/*
 * Extracts named variables from the results of database, shell and web tasks, as a JSON object of
 * definitions describes. The three public functions share ForEachDefinition, which walks the
 * definitions and collects the values, and differ in the callback that reads a definition's
 * "source". A definition that yields nothing is left out of the result, without an error, so
 * callers see the absence of the name.
 */
#include "internal/execution/captures.h"

#include "internal/execution/jsonpath.h"
#include "internal/execution/regex.h"
#include "internal/webtaskrun/web_task_runner.h"

namespace orvalis::execution {

namespace {

using base::Json;

// Key values that are not texts count as the empty text.
std::string_view TextKey(const Json& def, const char* key) {
  // The returned view points into `def`, which must stay alive and unchanged while it is used.
  auto it = def.find(key);
  if (it == def.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// Calls `fn(name, definition)` for every definition object of the document.
template <typename Fn>
std::optional<Vars> ForEachDefinition(const Json* capture, Fn&& fn) {
  // No capture at all gives nullopt, whereas a capture that is not an object, or has no usable
  // definition, gives an empty set.
  if (capture == nullptr) return std::nullopt;
  Vars out;
  if (!capture->is_object()) return out;
  for (const auto& [name, def] : capture->items()) {
    if (!def.is_object()) continue;
    if (auto value = fn(def)) out.insert_or_assign(name, std::move(*value));
  }
  return out;
}

std::optional<Value> LookupJson(std::string_view document, std::string_view path) {
  auto parsed = base::ParseJson(document);
  // Text that is not valid JSON counts as nothing found.
  if (!parsed) return std::nullopt;
  auto selected = JsonPathLookup(path, *parsed);
  if (!selected) return std::nullopt;
  return Value::FromJson(*selected);
}

std::optional<Value> CaptureRegex(const Json& def, std::string_view text) {
  auto re = Regex::Compile(TextKey(def, "pattern"));
  if (!re) return std::nullopt;
  std::vector<std::string_view> groups;
  if (!re->FirstMatch(text, groups)) return std::nullopt;
  // Without a "group" key, or with null there, a pattern with groups yields group 1 and one
  // without yields entry 0. For "(\d+)-(\d+)" on "12-34" that is "12"; group 2 would give "34",
  // and group 3 is out of range and gives nothing.
  std::int64_t group = re->NumberOfGroups() > 0 ? 1 : 0;
  if (auto it = def.find("group"); it != def.end() && !it->is_null()) group = intFromAny(*it);
  if (group < 0 || group >= static_cast<std::int64_t>(groups.size())) return std::nullopt;
  return Value(std::string(groups[static_cast<std::size_t>(group)]));
}

// Picks the named cell of the last row for "last" and of the first row for anything else, a
// missing key included. The pointer refers into `rows`; null means no row or no such column.
const Value* SelectCell(const Json& def, std::int64_t rows_count, std::span<const Row> rows) {
  if (rows_count == 0 || rows.empty()) return nullptr;
  const Row& row = TextKey(def, "row") == "last" ? rows.back() : rows.front();
  auto it = row.find(std::string(TextKey(def, "name")));
  return it == row.end() ? nullptr : &it->second;
}

}  // namespace

std::optional<Vars> captureDatabaseVariables(const Json* capture, std::int64_t rows_count,
                                             std::span<const Row> result_lines) {
  return ForEachDefinition(capture, [&](const Json& def) -> std::optional<Value> {
    std::string_view source = TextKey(def, "source");
    if (source != "column" && source != "jsonpath") return std::nullopt;
    const Value* cell = SelectCell(def, rows_count, result_lines);
    if (cell == nullptr) return std::nullopt;
    // A column capture copies the cell as it is and so keeps its type.
    if (source == "column") return *cell;
    if (const auto* text = cell->get_if<std::string>()) return LookupJson(*text, TextKey(def, "path"));
    if (const auto* bytes = cell->get_if<Bytes>()) return LookupJson(bytes->data, TextKey(def, "path"));
    // Texts and bytes above are read as JSON documents themselves. Other cells are first written
    // out as JSON, so that the same lookup serves them.
    return LookupJson(base::DumpJson(cell->ToJson()), TextKey(def, "path"));
  });
}

std::optional<Vars> captureShellVariables(const Json* capture, std::string_view stdout_text,
                                          std::string_view stderr_text) {
  std::string combined;
  return ForEachDefinition(capture, [&](const Json& def) -> std::optional<Value> {
    std::string_view source = TextKey(def, "source");
    if (source == "regex") {
      // Joined when the first regex definition needs it and reused by later ones. Standard error
      // follows standard output with no separator, so a match can span the joint.
      if (combined.empty()) combined = std::string(stdout_text) + std::string(stderr_text);
      return CaptureRegex(def, combined);
    }
    // JSON paths look at standard output alone; text on standard error would spoil the document.
    if (source == "jsonpath") return LookupJson(stdout_text, TextKey(def, "path"));
    return std::nullopt;
  });
}

std::optional<Vars> captureWebTaskVariables(const Json* capture, const WebResponseView& response) {
  return ForEachDefinition(capture, [&](const Json& def) -> std::optional<Value> {
    std::string_view source = TextKey(def, "source");
    if (source == "header") {
      if (response.headers == nullptr) return std::nullopt;
      std::string wanted = webtaskrun::CanonicalHeaderKey(TextKey(def, "name"));
      for (const auto& [key, values] : *response.headers) {
        // Both names go through the same function, so they are compared in one form whatever
        // spelling the definition or the response uses.
        if (webtaskrun::CanonicalHeaderKey(key) != wanted) continue;
        // The first header that matches decides: an empty first value ends the search, and further
        // values are not considered.
        if (values.empty() || values.front().empty()) return std::nullopt;
        return Value(values.front());
      }
      return std::nullopt;
    }
    if (source == "jsonpath") return LookupJson(response.body, TextKey(def, "path"));
    if (source == "regex") return CaptureRegex(def, response.body);
    return std::nullopt;
  });
}

}  // namespace orvalis::execution
