#pragma once
// The byte forms SSH keys travel in: the wire encoding of RFC 4251 (uint32
// big-endian lengths before strings) and standard padded base64, as
// known_hosts lines, authorized_keys lines and OpenSSH key files use them.
// Pure functions, safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/base64.h"

namespace orvalis::sshutil {

using base::Base64Decode;
using base::Base64Encode;

void PutUint32(std::string& out, std::uint32_t v);
// A length-prefixed SSH string.
void PutString(std::string& out, std::string_view s);
// Reads the first SSH string of `blob` (the key type of a public key blob).
std::optional<std::string> FirstString(std::string_view blob);


}  // namespace orvalis::sshutil
