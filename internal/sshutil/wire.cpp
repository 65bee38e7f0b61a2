#include "internal/sshutil/wire.h"

namespace orvalis::sshutil {

void PutUint32(std::string& out, std::uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((v >> shift) & 0xff);
}

void PutString(std::string& out, std::string_view s) {
  PutUint32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

std::optional<std::string> FirstString(std::string_view blob) {
  if (blob.size() < 4) return std::nullopt;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(blob[i]);
  if (n > blob.size() - 4) return std::nullopt;
  return std::string(blob.substr(4, n));
}

}  // namespace orvalis::sshutil
