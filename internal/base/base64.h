#pragma once
// Standard Base64 (RFC 4648 alphabet with "=" padding), the form of stored
// secrets, agent payload bytes, SSH key blobs and basic authentication.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvalis::base {

std::string Base64Encode(std::string_view bytes);

// Strict: the standard alphabet only, padding required. A refusal reads
// "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace orvalis::base
