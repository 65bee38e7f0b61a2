#pragma once
// For the tests of the action lists: texts that escaping, HTML safety and the
// replacement of bad UTF-8 must survive, JSON column texts whose numbers and
// keys the store keeps as written, and the list text as the tree marshal
// writes it, to hold the written answers against.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/time_text.h"
#include "internal/db/gen.h"
#include "restframe/router/request_context.h"

namespace orvalis::apiutil::testing {

inline const std::vector<std::string>& AwkwardTexts() {
  static const std::vector<std::string> texts = {
      "",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE4\xB8\xAD\xE6\x96\x87",
      "quote \" backslash \\ slash /",
      [] {
        static const char control[] = "tab\tline\nnul\0bell\x07 esc\x1b del\x7f";
        return std::string(control, sizeof control - 1);
      }(),
      "<script>alert('&')</script>",
      "line\xE2\x80\xA8" "para\xE2\x80\xA9",
      "bad \xFF\xC0\xAF utf-8 \xE2\x82",
  };
  return texts;
}

// Stored JSON column texts: {} and ones whose digits, key order, spacing
// and texts the tree normalises.
inline std::vector<db::models::Json> AwkwardObjects() {
  std::vector<db::models::Json> out;
  for (const char* text : {
           "{}",
           R"({"min":1.10,"kind":"rowsAffected","big":12345678901234567890,"huge":1e400,"neg":-0})",
           R"({ "z" : [1, {"b":null,"a":true}], "\u00e9\"<&>" : "\u2028\t" })",
       }) {
    out.push_back(db::models::Json::FromStoredText(text).value());
  }
  return out;
}

// One action of `type` per awkward text, named and described with them
// (some without description or notes), with times that have fractions;
// their ids in text order.
inline std::vector<std::int64_t> AddAwkwardActions(const db::Query& q, const std::string& type,
                                                   const std::string& dialect) {
  const auto& texts = AwkwardTexts();
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    db::models::Action a;
    a.Name = texts[i] + " #" + std::to_string(i);
    a.Dialect = dialect;
    if (i % 2 == 0) a.Description = texts[(i + 1) % texts.size()];
    if (i % 3 != 0) a.Notes = texts[i];
    a.ActionType = type;
    a.Enabled = i % 2 != 0;
    a.CreatedAt = *base::ParseRFC3339("2026-03-10T12:30:15.25Z");
    a.UpdatedAt = *base::ParseRFC3339("2026-03-11T00:00:00.123456789Z");
    EXPECT_TRUE(q.Action.Create(a));
    ids.push_back(a.ID.value_or(0));
  }
  return ids;
}

// Expects GET `path` to answer the list, and GET `path`/id each action, as
// the tree marshal writes `tree(action, steps, single)` for the stored rows
// of `type`; `steps` holds every step row in its action's order, and an
// action without any lists null. `get(target)` answers the body.
template <typename Step, typename Tree>
void ExpectTreeAnswers(const db::Query& q, const std::string& type, const std::string& path,
                       const std::vector<Step>& steps, const std::function<std::string(const std::string&)>& get,
                       Tree&& tree) {
  auto rows = q.Action.Where(q.Action.ActionType.Eq(type)).Order(q.Action.Name.Asc()).Find();
  ASSERT_TRUE(rows);
  std::string list = "[";
  for (const auto& a : *rows) {
    std::vector<Step> own;
    for (const auto& s : steps) {
      if (s.ActionID == *a.ID) own.push_back(s);
    }
    if (list.size() > 1) list += ',';
    list += router::MarshalJson(tree(a, own.empty() ? nullptr : &own, false));
    EXPECT_EQ(get(path + "/" + std::to_string(*a.ID)), router::MarshalJson(tree(a, &own, true))) << a.Name;
  }
  EXPECT_EQ(get(path), list + "]");
}

}  // namespace orvalis::apiutil::testing
