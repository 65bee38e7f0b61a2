/*
 * Pins down which spellings count as template references and the exact text each kind of JSON
 * value turns into. The cases are tables of input and expected output, and a failure prints the
 * SQL it came from.
 */
#include "internal/sqlsyntax/template_vars.h"

#include <gtest/gtest.h>

namespace orvalis::sqlsyntax {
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
      {"SELECT {{{x}}}", {"x"}},          // the reference begins at the second brace
      {"SELECT {{ x }", {}},              // no closer
      {"{{_a1}}{{A_}}", {"_a1", "A_"}},
      {"SELECT {{ x\v}}", {}},            // \v is not white space here
  };
  for (const auto& c : cases) {
    // Comparing whole vectors checks the order and the absence of repeats along with the names.
    EXPECT_EQ(TemplateReferenceNames(c.sql), c.names) << c.sql;
  }
}

TEST(ResolveSQLTemplateVariables, WritesTextFormsOfJsonValues) {
  // The numbers sit on both sides of the switch to exponent form: 100000 and 0.0001 stay plain,
  // 1000000 and 0.00001 do not. The object lists "b" before "a" to show that the output is sorted
  // by key.
  const TemplateVariables vars = {
      {"table", Json("users")},
      {"int", Json(42)},
      {"big", Json(123456789)},
      {"million", Json(1000000)},
      {"hundred_thousand", Json(100000)},
      {"half", Json(2.5)},
      {"small", Json(0.00001)},
      {"tenth_thousandth", Json(0.0001)},
      {"negative", Json(-3)},
      {"yes", Json(true)},
      {"none", Json(nullptr)},
      {"list", Json::parse(R"([1, "a", null, [2.5]])")},
      {"object", Json::parse(R"({"b": 2, "a": "x"})")},
  };
  struct Case {
    const char* sql;
    const char* want;
  };
  const Case cases[] = {
      {"  SELECT * FROM {{ table }}  ", "SELECT * FROM users"},
      {"{{int}} {{big}} {{million}} {{hundred_thousand}}", "42 1.23456789e+08 1e+06 100000"},
      {"{{half}} {{small}} {{tenth_thousandth}} {{negative}}", "2.5 1e-05 0.0001 -3"},
      {"{{yes}} {{none}} {{missing}}", "true <nil> <nil>"},
      {"{{list}} {{object}}", "[1 a <nil> [2.5]] map[a:x b:2]"},
      {"{{ 1x }} ${table} {{table", "{{ 1x }} ${table} {{table"},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveSQLTemplateVariables(c.sql, vars), c.want) << c.sql;
  }
}

// The value of a looks like a reference to b, and b is defined, so a second pass over the output
// would show up as 'no'.
TEST(ResolveSQLTemplateVariables, DoesNotRescanWrittenValues) {
  const TemplateVariables vars = {{"a", Json("{{ b }}")}, {"b", Json("no")}};
  EXPECT_EQ(ResolveSQLTemplateVariables("SELECT '{{a}}'", vars), "SELECT '{{ b }}'");
}

}  // namespace
}  // namespace orvalis::sqlsyntax
