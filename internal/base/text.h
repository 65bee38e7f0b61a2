#pragma once
// Small text helpers shared by every component: the quoted forms that
// messages and log lines use, and trimming.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvalis::base {

// "%q": double quotes, a backslash before `"` and `\`, escapes for control
// and unprintable characters (\n, \t, \xNN, \uNNNN), invalid UTF-8 as \xNN.
std::string Quote(std::string_view text);

// Double quotes, a backslash before `"` and `\`, every byte below the space
// or outside ASCII as \xNN (lower-case hex).
std::string QuoteHexEscaped(std::string_view text);

// True when the text holds a character that a log value or a %q text escapes.
bool HasUnprintable(std::string_view text);

std::string_view TrimSpace(std::string_view text);
std::string ToLower(std::string_view text);

// Bytes as lower-case hexadecimal digits, two per byte.
std::string HexEncode(std::string_view bytes);
// Hexadecimal digits of either case back to bytes: "odd length hex text" or
// "invalid hex digit %q".
Result<std::string> HexDecode(std::string_view hex);

}  // namespace orvalis::base
