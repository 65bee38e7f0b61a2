#pragma once
// The byte forms SSH keys travel in: the wire encoding of RFC 4251 (uint32
// big-endian lengths before strings) and standard padded base64, as
// known_hosts lines, authorized_keys lines and OpenSSH key files use them.
// Pure functions, safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvalis::sshutil {

void PutUint32(std::string& out, std::uint32_t v);
// A length-prefixed SSH string.
void PutString(std::string& out, std::string_view s);
// Reads the first SSH string of `blob` (the key type of a public key blob).
std::optional<std::string> FirstString(std::string_view blob);

std::string Base64Encode(std::string_view bytes);
// Standard alphabet, padding required; nullopt on any other character.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace orvalis::sshutil
