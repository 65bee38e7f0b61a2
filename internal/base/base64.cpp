/*
 * Turns bytes into padded Base64 text and back, moving 24 bits at a time: three bytes on one side,
 * four characters on the other. Encoding accepts all input, while decoding stops at the first
 * character or group it cannot read and returns an error with its offset instead of a partial
 * result.
 */
#include "internal/base/base64.h"

namespace orvalis::base {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Rounds up to whole groups, so 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Without the unsigned step a byte such as 0xff could be sign-extended and overwrite the higher
  // bits of v.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out += kBase64Alphabet[(v >> shift) & 63];
  }
  if (std::size_t rest = in.size() - i; rest > 0) {
    // Missing bytes count as zero bits: "f" (0x66) gives the values 25 and 32, hence "Zg", then
    // "==".
    unsigned v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

static int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // '=' also lands here, which is how padding in place 0 or 1 gets refused.
  return -1;
}

static Error CorruptBase64(std::size_t offset) {
  return Errorf("illegal base64 data at input byte {}", offset);
}

// Standard alphabet with '=' padding required; the offset in an error is
// that of the first character that cannot be read (for a short final group,
// where the group starts).
Result<std::string> Base64Decode(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t q = 0; q < in.size(); q += 4) {
    if (in.size() - q < 4) return Fail(CorruptBase64(q));
    int v[4];
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = in[q + j];
      if (c == '=' && j >= 2) {
        // Padding only closes the last group: "x=" in place 2 needs "=" in 3.
        if (q + 4 != in.size()) return Fail(CorruptBase64(q + 4));
        if (j == 2 && in[q + 3] != '=') return Fail(CorruptBase64(q + 3));
        // Places from j on stay unset in v, so the pad checks below must guard v[2] and v[3].
        pad = static_cast<int>(4 - j);
        break;
      }
      v[j] = Base64Value(c);
      if (v[j] < 0) return Fail(CorruptBase64(q + j));
    }
    unsigned bits = static_cast<unsigned>(v[0]) << 18 | static_cast<unsigned>(v[1]) << 12;
    if (pad < 2) bits |= static_cast<unsigned>(v[2]) << 6;
    if (pad < 1) bits |= static_cast<unsigned>(v[3]);
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>(bits >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

}  // namespace orvalis::base
