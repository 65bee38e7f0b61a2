/*
 * Runs tables of texts through the four syntax checks and compares each answer with the expected
 * one. IsEmail builds on ParseMailbox, IsFQDN and IsIP, so a change in one of those can show up in
 * its table too.
 */
#include "webutil/validate.h"

#include <string>

#include <gtest/gtest.h>

namespace orvalis::webutil {
namespace {

// The long rows aim at limits: 10000 and 5000 bytes exceed the 4096 allowed for an address, a
// 64-byte label is one over the maximum, and 101 open parentheses go past the comment depth of 16.
TEST(IsEmailTest, Table) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"alice@example.com", true},
      {"  alice@example.com  ", true},
      {"Alice.Smith+tag@mail.example.co.uk", true},
      {"Alice Smith <alice@example.com>", true},
      {"\"Smith, Alice\" <alice@example.com>", true},
      {"J. Smith <j@example.com>", true},
      {"<alice@example.com>", true},
      {"\"alice smith\"@example.com", true},
      {"alice@example.com (work)", true},
      {"alice@192.168.1.10", true},
      {"alice@example.com.", false},  // a dot-atom ends without a dot
      {"alice@localhost", false},       // a bare host name
      {"alice", false},
      {"@example.com", false},
      {"alice@", false},
      {"alice@@example.com", false},
      {"\"a@b\"@example.com", false},   // three parts once unquoted
      {"alice..smith@example.com", false},
      {".alice@example.com", false},
      {"alice@example..com", false},
      {"alice@-example.com", false},
      {"alice@exa_mple.com", false},
      {"Alice <alice@example.com", false},
      {"alice@example.com, bob@example.com", false},
      {"alice@example.com bob", false},
      {"", false},
      {"   ", false},
      {"alice@" + std::string(64, 'a') + ".com", false},
      {"alice@" + std::string(10000, 'a') + ".com", false},
      {std::string(5000, 'a') + "@example.com", false},
      {"(" + std::string(100, '(') + "x@example.com", false},
  };
  // The printed text is cut because some rows run to thousands of bytes.
  for (const auto& c : cases) EXPECT_EQ(IsEmail(c.text), c.want) << c.text.substr(0, 80);
}

// "orvalis" is read as a display name with no '<' after it, and in "a@b, c@d" the comma is left
// over after the first address, so neither is one mailbox.
TEST(ParseMailboxTest, AddressOfEitherForm) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"alice@example.com", "alice@example.com"},
      {" Alice Smith <alice@example.com> ", "alice@example.com"},
      {"\"Smith, Alice\" <alice@localhost>", "alice@localhost"},  // no domain rule here
      {"orvalis", std::nullopt},
      {"a@b, c@d", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseMailbox(c.text), c.want) << c.text;
}

TEST(IsFQDNTest, Table) {
  std::string label63(63, 'a');
  std::string long_name;
  // Without its last dot the name has 255 bytes, over the 253 allowed, while each label has a
  // legal 63, so only the total length can refuse it.
  for (int i = 0; i < 4; ++i) long_name += label63 + ".";  // 256 bytes with dots
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"example.com", true},        {" example.com. ", true},        {"a-b.c0", true},
      {label63 + ".com", true},     {std::string(64, 'a') + ".com", false},
      {"localhost", false},         {"example..com", false},         {".example.com", false},
      {"example.com..", false},     {"-a.com", false},               {"a-.com", false},
      {"ex ample.com", false},      {"", false},                     {".", false},
      {long_name, false},           {"1.2.3.4", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsFQDN(c.text), c.want) << c.text;
}

// The row of 100 digits is stopped by the 64-byte limit; the other non-empty rows are decided by
// inet_pton, which takes no zone suffix such as %eth0.
TEST(IsIPTest, Table) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"127.0.0.1", true}, {" 10.0.0.1 ", true}, {"::1", true},          {"2001:db8::8a2e:370:7334", true},
      {"::ffff:1.2.3.4", true}, {"256.1.1.1", false}, {"1.2.3", false},  {"01.2.3.4", false},
      {"fe80::1%eth0", false},  {"example.com", false}, {"", false},     {std::string(100, '1'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsIP(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace orvalis::webutil
