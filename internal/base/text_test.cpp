/*
 * Pins the exact quoted text and the trimming and lower-casing rules with small literal cases.
 */
#include "internal/base/text.h"

#include <gtest/gtest.h>

namespace orvalis::base {
namespace {

TEST(Quote, EscapesLikeQuotedMessages) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a \"b\" \\c", "\"a \\\"b\\\" \\\\c\""},
      {"line\nbreak\ttab", "\"line\\nbreak\\ttab\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF", "\"bad\\xff\""},
      {"\xC2\x85", "\"\\u0085\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(Trim, SpacesAtBothEnds) {
  EXPECT_EQ(TrimSpace(" \t\r\n a b \n"), "a b");
  EXPECT_EQ(TrimSpace(""), "");
  // É lies outside ASCII and keeps its case.
  EXPECT_EQ(ToLower("AbC-É"), "abc-É");
}

}  // namespace
}  // namespace orvalis::base
