#include "restframe/router/request_context.h"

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

}  // namespace
}  // namespace orvalis::router
