#pragma once
// Syntax checks of user input: e-mail addresses (one RFC 5322 mailbox whose
// domain is a host name or an IP address), fully qualified host names and
// IP addresses. Plain functions, safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace orvalis::webutil {

// One address: "local@domain" or "Display Name <local@domain>", the local
// part a dot-atom or a quoted string; the domain must pass IsFQDN or IsIP.
bool IsEmail(std::string_view text);
// The address ("local@domain", a quoted local part unquoted) of one mailbox
// in either form; nullopt when the text is not one mailbox. Syntax only: the
// domain is not checked as IsEmail checks it.
std::optional<std::string> ParseMailbox(std::string_view text);
// At least two labels of 1 to 63 letters, digits or inner hyphens, 253
// bytes at most; one trailing dot is allowed.
bool IsFQDN(std::string_view text);
// IPv4 in dotted decimal or IPv6.
bool IsIP(std::string_view text);

}  // namespace orvalis::webutil
