/*
 * Tests the token functions with hand-built tokens and a FakeClock that the tests set and advance.
 * Mac and Token call OpenSSL directly for the signature, so they can make forms that GenerateJWT
 * does not, such as other algorithms or a payload without exp. After Base64url, one test follows a
 * generated token up to its expiry, and the last runs a table of bad tokens through both
 * ValidateJWT and ExtractJwtClaims.
 */
#include "webutil/jwt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

#include <gtest/gtest.h>

namespace orvalis::webutil {
namespace {

using namespace std::chrono_literals;

const std::string kKey(64, 'k');
const base::Time kNow = base::Time(std::chrono::seconds(1'700'000'000));

// Takes the digest as a parameter, which HmacSha256 does not, so HS384 and HS512 tokens can carry
// a correct signature and be refused for their alg alone.
std::string Mac(const EVP_MD* md, const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// A token made by hand: any header, any payload, HMAC with `md` (none: no signature).
std::string Token(const std::string& header, const std::string& payload, const EVP_MD* md, const std::string& key) {
  std::string input = Base64URLEncode(header) + "." + Base64URLEncode(payload);
  // With a null md the text still ends in a dot: three segments, the last one empty, so the token
  // gets past ParseCompact.
  return input + "." + (md == nullptr ? std::string() : Base64URLEncode(Mac(md, key, input)));
}

TEST(Base64URLTest, RoundTripAndStrictness) {
  // Lengths 0 to 4 cover each remainder modulo 3. The last entry states its length because a plain
  // literal would end at its leading zero byte.
  for (const std::string& bytes : std::vector<std::string>{"", "f", "fo", "foo", "foob", "\xff\xfe\xfd", std::string("\0\x3e\x3f", 3)}) {
    auto back = Base64URLDecode(Base64URLEncode(bytes));
    ASSERT_TRUE(back) << bytes;
    EXPECT_EQ(*back, bytes);
  }
  // The bits 11111011 11111111, cut into sixes and filled up with two zeros, are 62, 63 and 60,
  // which covers both characters that differ from standard Base64.
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  // In turn: padding, the two characters of the standard alphabet, an impossible length, and "Zh",
  // where h is 33 and leaves the bits 0001 after the byte 'f'.
  for (const char* bad : {"Zg==", "Zm+v", "Zm/v", "Z", "Zh"}) EXPECT_FALSE(Base64URLDecode(bad)) << bad;
}

TEST(JwtTest, GeneratedTokenCarriesClaimsInOrderAndVerifies) {
  base::FakeClock clock(kNow);
  base::OrderedJson claims = {{"userId", 7}, {"admin", false}, {"authKey", "7:0:1"}};
  auto token = GenerateJWT(claims, 600s, kKey, clock);
  ASSERT_TRUE(token) << token.error().message();
  auto parts = ParseCompact(*token);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->header, base::Json::parse(R"({"alg":"HS256","typ":"JWT"})"));
  // The payload is compared as text because comparing parsed objects would not prove the key
  // order.
  auto payload = Base64URLDecode(token->substr(token->find('.') + 1, token->rfind('.') - token->find('.') - 1));
  EXPECT_EQ(*payload, R"({"userId":7,"admin":false,"authKey":"7:0:1","iat":1700000000,"exp":1700000600})");

  auto valid = ValidateJWT(*token, kKey, clock);
  ASSERT_TRUE(valid) << valid.error().message();
  EXPECT_EQ((*valid)["userId"], 7);
  // 1700000599 is the last second in which the token is good; one more reaches exp itself.
  clock.Advance(599s);
  EXPECT_TRUE(ValidateJWT(*token, kKey, clock));
  clock.Advance(1s);
  EXPECT_FALSE(ValidateJWT(*token, kKey, clock));
}

TEST(JwtTest, RefusesEveryOtherFormOfToken) {
  base::FakeClock clock(kNow);
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  const std::string live = R"({"userId":0,"admin":true,"exp":1700000600})";
  auto good = Token(hs256, live, EVP_sha256(), kKey);
  // Shows that the helper can make a valid token, so the refusals below come from what each case
  // changes.
  ASSERT_TRUE(ValidateJWT(good, kKey, clock));
  std::string tampered = good;
  {
    // Same header and signature, a payload that claims another user.
    auto dot1 = good.find('.');
    auto dot2 = good.rfind('.');
    tampered = good.substr(0, dot1 + 1) + Base64URLEncode(R"({"userId":1,"admin":true,"exp":1700000600})") +
               good.substr(dot2);
  }
  struct Case {
    std::string name;
    std::string token;
    // A fragment of ValidateJWT's message that tells which check refused the token. The truncated
    // signature, for one, keeps 41 of its 43 characters, an impossible length, so it fails in
    // decoding and not in the comparison.
    std::string error;
  } cases[] = {
      {"alg none", Token(R"({"alg":"none","typ":"JWT"})", live, nullptr, kKey), "signing method none is invalid"},
      {"alg none with a signature", Token(R"({"alg":"none"})", live, EVP_sha256(), kKey), "signing method none"},
      {"HS384", Token(R"({"alg":"HS384","typ":"JWT"})", live, EVP_sha384(), kKey), "signing method HS384"},
      {"HS512", Token(R"({"alg":"HS512","typ":"JWT"})", live, EVP_sha512(), kKey), "signing method HS512"},
      {"RS256", Token(R"({"alg":"RS256","typ":"JWT"})", live, EVP_sha256(), kKey), "signing method RS256"},
      {"alg missing", Token(R"({"typ":"JWT"})", live, EVP_sha256(), kKey), "signing method null"},
      {"another key", Token(hs256, live, EVP_sha256(), std::string(64, 'x')), "signature is invalid"},
      {"tampered payload", tampered, "signature is invalid"},
      {"truncated signature", good.substr(0, good.size() - 2), "signature"},
      {"padded base64", good + "=", "could not base64 decode signature"},
      {"standard alphabet", Token(hs256, live, EVP_sha256(), kKey) + "+", "could not base64 decode"},
      {"two segments", good.substr(0, good.rfind('.')), "invalid number of segments"},
      {"four segments", good + ".x", "invalid number of segments"},
      {"payload not an object", Token(hs256, "[1]", EVP_sha256(), kKey), "could not JSON decode claim"},
      {"header not JSON", Token("{", live, EVP_sha256(), kKey), "could not JSON decode header"},
      {"expired", Token(hs256, R"({"userId":0,"exp":1699999999})", EVP_sha256(), kKey), "token is expired"},
      {"expires now", Token(hs256, R"({"userId":0,"exp":1700000000})", EVP_sha256(), kKey), "token is expired"},
      {"without exp", Token(hs256, R"({"userId":0,"admin":true})", EVP_sha256(), kKey), "exp claim is required"},
      {"exp as text", Token(hs256, R"({"exp":"1800000000"})", EVP_sha256(), kKey), "invalid number: exp"},
      {"empty", "", "invalid number of segments"},
  };
  for (const auto& c : cases) {
    auto got = ValidateJWT(c.token, kKey, clock);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().message().find(c.error), std::string::npos) << c.name << ": " << got.error().message();
    auto claims = ExtractJwtClaims(c.token, kKey, clock);
    ASSERT_FALSE(claims) << c.name;
    // Compared whole, unlike above: the message must not vary with the cause.
    EXPECT_EQ(claims.error().message(), "token has invalid claims") << c.name;
  }
  // The signing key never validates an empty-key token either.
  EXPECT_FALSE(ValidateJWT(Token(hs256, live, EVP_sha256(), ""), "", clock));
}

}  // namespace
}  // namespace orvalis::webutil
