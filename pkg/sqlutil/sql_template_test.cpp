#include "pkg/sqlutil/sql_template.h"

#include <gtest/gtest.h>

namespace orvalis::sqlutil {
namespace {

using base::Json;

TEST(TemplateReferenceNames, FindsEachNameOnceInOrder) {
  struct Case {
    const char* sql;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"SELECT {{ a }}, {{b}}, {{\ta\n}}", {"a", "b"}},
      {"SELECT {{ 1x }}, ${x}, {{ x y }}, {{}}", {}},
      {"SELECT {{{x}}}", {"x"}},  // the reference begins at the second brace
      {"SELECT {{ x }", {}},      // no closer
      {"{{_a1}}{{A_}}", {"_a1", "A_"}},
      {"SELECT {{ x\v}}", {}},  // \v is not white space here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TemplateReferenceNames(c.sql), c.names) << c.sql;
  }
}

// Request variables arrive as JSON, so their numbers are doubles; captured
// and job values keep their own kinds.
TEST(ResolveSQLTemplateVariables, WritesTextFormsOfValues) {
  auto json = [](const char* text) { return Value::FromJson(Json::parse(text)); };
  const Vars vars = {
      {"table", Value("users")},
      {"int", json("42")},
      {"big", json("123456789")},
      {"million", json("1000000")},
      {"hundred_thousand", json("100000")},
      {"half", json("2.5")},
      {"small", json("0.00001")},
      {"tenth_thousandth", json("0.0001")},
      {"negative", json("-3")},
      {"count", Value(123456789)},
      {"yes", json("true")},
      {"none", json("null")},
      {"list", json(R"([1, "a", null, [2.5]])")},
      {"object", json(R"({"b": 2, "a": "x"})")},
  };
  struct Case {
    const char* sql;
    const char* want;
  };
  const Case cases[] = {
      {"  SELECT * FROM {{ table }}  ", "SELECT * FROM users"},
      {"select {{\t\ntable\r }}", "select users"},
      {"{{int}} {{big}} {{million}} {{hundred_thousand}}", "42 1.23456789e+08 1e+06 100000"},
      {"{{half}} {{small}} {{tenth_thousandth}} {{negative}}", "2.5 1e-05 0.0001 -3"},
      {"limit {{count}}", "limit 123456789"},
      {"{{yes}} {{none}} {{missing}}", "true <nil> <nil>"},
      {"{{list}} {{object}}", "[1 a <nil> [2.5]] map[a:x b:2]"},
      {"{{ 1x }} ${table} {{table", "{{ 1x }} ${table} {{table"},
      {"select {{{table}}}", "select {users}"},
      {"select {{ a b }}", "select {{ a b }}"},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveSQLTemplateVariables(c.sql, vars), c.want) << c.sql;
  }
}

TEST(ResolveSQLTemplateVariables, DoesNotRescanWrittenValues) {
  const Vars vars = {{"a", Value("{{ b }}")}, {"b", Value("no")}};
  EXPECT_EQ(ResolveSQLTemplateVariables("SELECT '{{a}}'", vars), "SELECT '{{ b }}'");
}

}  // namespace
}  // namespace orvalis::sqlutil
