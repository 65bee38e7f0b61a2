/*
 * Checks the encoder and decoder against fixed text pairs, then the exact message for each kind of
 * malformed input.
 */
#include "internal/base/base64.h"

#include <gtest/gtest.h>

namespace orvalis::base {
namespace {

TEST(Base64, StandardPaddedForm) {
  struct Case {
    std::string bytes;
    // Lengths 0 to 3 reach both padding forms and the unpadded one; the last entry passes its
    // length because the literal would otherwise end at its zero byte.
    const char* text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    auto back = Base64Decode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Base64, StrictDecoding) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"Zg", "illegal base64 data at input byte 0"},      // padding missing
      {"Zm8", "illegal base64 data at input byte 0"},
      {"__4A", "illegal base64 data at input byte 0"},    // URL-safe alphabet
      {"Zg==Zg==", "illegal base64 data at input byte 4"}, // padding inside
      {"Zm9v\n", "illegal base64 data at input byte 4"},
      {"Z=9v", "illegal base64 data at input byte 1"},
  };
  for (const auto& c : cases) {
    auto got = Base64Decode(c.text);
    // Must stop the test here, since error() may only be read when no value is held.
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace orvalis::base
