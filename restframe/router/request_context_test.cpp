#include "restframe/router/request_context.h"

#include "restframe/router/request.h"

#include <gtest/gtest.h>

namespace orvalis::router {
namespace {

// Answers may be embedded in a page: the characters HTML and script parsers
// read specially never appear raw, and nothing else is touched.
TEST(MarshalJson, EscapesWhatAPageWouldReadAndKeepsTheRest) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"\xE2\x82\xAC 5", "\"\xE2\x82\xAC 5\""},  // other characters with the same lead byte stay
      {"a<", R"("a\u003c")"},
  };
  for (const auto& c : cases) EXPECT_EQ(MarshalJson(base::Json(c.in)), c.out) << c.in;
}

// Query values are form encoded, as browsers and URLSearchParams write them.
TEST(RequestQuery, DecodesFormEncodedValues) {
  struct Case {
    std::string target;
    std::string name;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"/activity?action=Logged+in&limit=25", "action", "Logged in"},
      {"/activity?from=2024-05-01T00%3A00%3A00%2B02%3A00", "from", "2024-05-01T00:00:00+02:00"},
      {"/x?a%20b=1", "a b", "1"},
      {"/x?q=%E2%82%AC+5", "q", "\xE2\x82\xAC 5"},
      {"/x?flag", "flag", ""},
      {"/x?a=1", "b", std::nullopt},
      {"/x", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    Request r;
    ASSERT_TRUE(r.SetTarget(c.target).has_value()) << c.target;
    EXPECT_EQ(r.Query(c.name), c.value) << c.target;
  }
}

}  // namespace
}  // namespace orvalis::router
