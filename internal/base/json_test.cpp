#include "internal/base/json.h"

#include <gtest/gtest.h>

namespace orvalis::base {
namespace {

TEST(Json, DumpReplacesInvalidUtf8) {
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
  std::string deep(1000, '[');
  deep += std::string(1000, ']');
  auto got = ParseJson(deep);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "json nesting deeper than 256");
}

}  // namespace
}  // namespace orvalis::base
