/*
 * Checks password hashing from two sides: fixed hashes with known passwords must verify, and fresh
 * hashes must have the expected form, limits and salt.
 */
#include "internal/ovuser/password.h"

#include <string>

#include <gtest/gtest.h>

namespace orvalis::ovuser {
namespace {

// Published bcrypt test vectors (cost 5), in the three version prefixes.
TEST(PasswordTest, KnownAnswers) {
  struct Case {
    std::string hash;
    std::string password;
  } cases[] = {
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*"},
      {"$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U"},
      {"$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui",
       "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789chars after 72 are ignored"},
      {"$2b$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", "\xff\xff\xa3"},
      {"$2y$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", "\xff\xff\xa3"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(CheckPassword(c.hash, c.password)) << c.hash;
    // The extra character goes in front because bcrypt uses only the first 72 bytes: appended to
    // the long vector above, it would change nothing and the check would still pass.
    EXPECT_FALSE(CheckPassword(c.hash, "x" + c.password)) << c.hash;
  }
  // A broken or foreign hash never matches.
  for (const char* bad : {"", "plain", "$1$abc$def", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOe"}) {
    EXPECT_FALSE(CheckPassword(bad, "U*U")) << bad;
  }
}

TEST(PasswordTest, HashFormAndLengthLimit) {
  auto hash = HashPassword("correct horse");
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_EQ(hash->substr(0, 7), "$2a$10$");
  EXPECT_TRUE(CheckPassword(*hash, "correct horse"));
  EXPECT_FALSE(CheckPassword(*hash, "correct horse "));
  // Different texts for one password also mean that hashes cannot be compared directly; only
  // CheckPassword can match them.
  EXPECT_NE(*HashPassword("correct horse"), *hash);  // a fresh salt each time

  // 72 bytes is the last accepted length; the "q" added below makes 73.
  std::string p72(72, 'p');
  auto at_limit = HashPassword(p72);
  ASSERT_TRUE(at_limit);
  EXPECT_TRUE(CheckPassword(*at_limit, p72));
  auto over = HashPassword(p72 + "q");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "bcrypt: password length exceeds 72 bytes");
  // A NUL byte would cut the password short inside crypt.
  EXPECT_FALSE(HashPassword(std::string("abcd\0efgh", 9)));
  // The 15 bytes are "correct horse", a NUL and "x". Cut at the NUL they would equal the real
  // password and match.
  EXPECT_FALSE(CheckPassword(*hash, std::string("correct horse\0x", 15)));
}

}  // namespace
}  // namespace orvalis::ovuser
