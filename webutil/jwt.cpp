/*
 * Builds and checks signed tokens made of three Base64url parts joined by dots. GenerateJWT goes
 * from claims to text: it stamps the times, encodes header and payload, and appends the HmacSha256
 * of that text. ValidateJWT runs the other way: ParseCompact splits and decodes, then algorithm,
 * signature and expiry are checked in that order, so no claim is judged before the signature
 * matches. Failures come back as base::Result errors.
 */
#include "webutil/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cmath>

namespace orvalis::webutil {

namespace {

// A character's position is its 6-bit value, so the order matters: '-' is 62 and '_' is 63.
// kSextets is built from this same string, which keeps encoder and decoder in step.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::size_t kMaxTokenBytes = 16 * 1024;

// The value of each URL-safe alphabet byte; -1 for every other byte.
constexpr std::array<signed char, 256> kSextets = [] {
  std::array<signed char, 256> t{};
  t.fill(-1);
  // Stopping at 64 leaves out the string's closing zero byte, which therefore stays at -1 and is
  // refused by the decoder.
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return t;
}();

base::Error Malformed(std::string_view why) { return base::Error("token is malformed: " + std::string(why)); }

std::int64_t UnixSeconds(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

}  // namespace

base::Result<std::string> HmacSha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac.data(), &len) == nullptr) {
    return base::Fail("hmac-sha256 failed");
  }
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

std::string Base64URLEncode(std::string_view bytes) {
  std::string out;
  // The exact unpadded length, rounded up: 1, 2 and 3 bytes need 2, 3 and 4 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // A lone byte is filled up with zero bits to 12: 'f' (0x66) gives the values 25 and 32,
    // written "Zg".
    unsigned v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

base::Result<std::string> Base64URLDecode(std::string_view text) {
  // A character carries 6 bits, so a single one left after groups of four cannot make up a byte.
  if (text.size() % 4 == 1) return base::Fail("illegal base64url data: bad length");
  std::string out(text.size() * 3 / 4, '\0');
  std::size_t n = 0;
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int s = kSextets[static_cast<unsigned char>(text[i])];
    if (s < 0) return base::Fail(base::Errorf("illegal base64url data at input byte {}", i));
    // Older bits may fall off the top of acc; at most the low 12 are still needed.
    acc = (acc << 6) | static_cast<unsigned>(s);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, so every token has exactly one text form.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return base::Fail("illegal base64url data: trailing bits");
  out.resize(n);
  return out;
}

base::Result<CompactJWT> ParseCompact(std::string_view token) {
  if (token.size() > kMaxTokenBytes) return base::Fail(Malformed("token is too long"));
  auto first = token.find('.');
  // With no first dot, second is npos as well, so the next check covers both zero and one dot.
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return base::Fail(Malformed("token contains an invalid number of segments"));
  }
  CompactJWT out;
  auto header = Base64URLDecode(token.substr(0, first));
  if (!header) return base::Fail(Malformed("could not base64 decode header"));
  auto payload = Base64URLDecode(token.substr(first + 1, second - first - 1));
  if (!payload) return base::Fail(Malformed("could not base64 decode claim"));
  auto signature = Base64URLDecode(token.substr(second + 1));
  if (!signature) return base::Fail(Malformed("could not base64 decode signature"));
  auto h = base::ParseJson(*header, 16);
  if (!h || !h->is_object()) return base::Fail(Malformed("could not JSON decode header"));
  auto p = base::ParseJson(*payload, 16);
  if (!p || !p->is_object()) return base::Fail(Malformed("could not JSON decode claim"));
  out.header = std::move(*h);
  out.payload = std::move(*p);
  // Kept as received, since encoding the parsed JSON again could change spacing or key order, and
  // the signature would no longer match.
  out.signingInput = std::string(token.substr(0, second));
  out.signature = std::move(*signature);
  return out;
}

base::Result<std::string> GenerateJWT(const base::OrderedJson& claims, std::chrono::seconds lifetime,
                                      std::string_view key, const base::Clock& clock) {
  if (!claims.is_object()) return base::Fail("jwt claims must be an object");
  if (key.empty()) return base::Fail("jwt signing key is empty");
  // A copy, so the caller's claims stay untouched; the assignments below replace any iat or exp
  // already in it.
  base::OrderedJson payload = claims;
  // Read once, so that exp minus iat is exactly the lifetime.
  std::int64_t now = UnixSeconds(clock);
  payload["iat"] = now;
  payload["exp"] = now + lifetime.count();
  std::string input = Base64URLEncode(kHeader) + "." + Base64URLEncode(base::DumpJson(payload));
  auto mac = HmacSha256(key, input);
  if (!mac) return base::Fail(mac.error());
  return input + "." + Base64URLEncode(*mac);
}

base::Result<base::Json> ValidateJWT(std::string_view token, std::string_view key, const base::Clock& clock) {
  auto parsed = ParseCompact(token);
  if (!parsed) return base::Fail(parsed.error());
  const auto& alg = parsed->header["alg"];
  // Checked before any MAC is computed, so the token cannot choose how it is verified. A missing
  // alg shows as null in the message.
  if (!alg.is_string() || alg.get<std::string>() != "HS256") {
    std::string name = alg.is_string() ? alg.get<std::string>() : alg.dump();
    return base::Fail("token signature is invalid: signing method " + name + " is invalid");
  }
  auto mac = HmacSha256(key, parsed->signingInput);
  if (!mac) return base::Fail(mac.error());
  // The lengths are compared first because CRYPTO_memcmp reads mac->size() bytes from both
  // buffers.
  if (key.empty() || mac->size() != parsed->signature.size() ||
      CRYPTO_memcmp(mac->data(), parsed->signature.data(), mac->size()) != 0) {
    return base::Fail("token signature is invalid: signature is invalid");
  }
  const auto& exp = parsed->payload["exp"];
  if (exp.is_null()) return base::Fail("token has invalid claims: token is missing required claim: exp claim is required");
  if (!exp.is_number()) return base::Fail("token has invalid claims: token contains an invalid number: exp");
  double expires = exp.get<double>();
  // An exp equal to the current second counts as expired: with exp 1700000600 the token passes at
  // 1700000599 and fails at 1700000600.
  if (!std::isfinite(expires) || static_cast<double>(UnixSeconds(clock)) >= expires) {
    return base::Fail("token has invalid claims: token is expired");
  }
  return std::move(parsed->payload);
}

base::Result<base::Json> ExtractJwtClaims(std::string_view token, std::string_view key, const base::Clock& clock) {
  auto claims = ValidateJWT(token, key, clock);
  // The message is the same whatever went wrong; the detailed error is passed along as the second
  // argument.
  if (!claims) return base::Fail(base::Error("token has invalid claims", claims.error()));
  return claims;
}

}  // namespace orvalis::webutil
