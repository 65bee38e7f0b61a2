/*
 * Exercises the JSON helpers through their results: dumped text for broken UTF-8 and for key
 * order, and parse outcomes for malformed and deeply nested input. The nesting table runs each
 * text through both parsers with a limit of 2.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

namespace orvalis::base {
namespace {

TEST(Json, DumpReplacesInvalidUtf8) {
  // 0xFF never occurs in UTF-8, so it alone becomes EF BF BD, the bytes of U+FFFD, while its
  // neighbours stay.
  Json j = {{"k", std::string("a\xFFz")}};
  EXPECT_EQ(DumpJson(j), "{\"k\":\"a\xEF\xBF\xBDz\"}");
}

TEST(Json, OrderedKeepsInsertionOrder) {
  OrderedJson j;
  j["zeta"] = 1;
  j["alpha"] = 2;
  EXPECT_EQ(DumpJson(j), "{\"zeta\":1,\"alpha\":2}");
}

TEST(Json, ParseErrorsAreValues) {
  EXPECT_FALSE(ParseJson("{").has_value());
  EXPECT_EQ(ParseJson("{\"a\":[1,2]}")->at("a").size(), 2u);
  // The depth scan fails at the bracket that finds 257 already open, before the library parses
  // anything.
  std::string deep(1000, '[');
  deep += std::string(1000, ']');
  auto got = ParseJson(deep);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "json nesting deeper than 256");
}

// The limit counts the containers around a value: a value may sit inside
// max_depth of them, an empty container inside max_depth too. Brackets in
// texts are not nesting.
TEST(Json, NestingLimitBoundaries) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"[[[]]]", true},
      {"[[[[]]]]", false},
      {"[[1]]", true},
      {"[[[1]]]", false},
      {R"({"a":{"b":{}}})", true},
      {R"({"a":{"b":{"c":1}}})", false},
      {R"({"a":[{}]})", true},
      {R"([{"a":[]}])", true},
      {R"([[{"a":1}]])", false},
      {R"(["[[[[[[", "{{{{", "\"[[[["])", true},
      {R"([["\\"], [[]]])", true},
      {R"([["\\"], [[[]]]])", false},
      {"[1,2,]", false},
  };
  for (const auto& c : cases) {
    auto got = ParseJson(c.text, 2);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    // "[1,2,]" is within the limit and fails as bad syntax, so only errors about nesting have
    // their message compared.
    if (!c.ok && got.error().message().find("nesting") != std::string::npos) {
      EXPECT_EQ(got.error().message(), "json nesting deeper than 2") << c.text;
    }
    EXPECT_EQ(ParseOrderedJson(c.text, 2).has_value(), c.ok) << c.text;
  }
}

}  // namespace
}  // namespace orvalis::base
