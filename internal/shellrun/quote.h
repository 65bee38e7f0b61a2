#pragma once
// Quoting of texts for a POSIX shell, and the rule for environment variable
// names. Pure functions, safe from any thread.

#include <string>
#include <string_view>

namespace orvalis::shellrun {

// Every single quote becomes '\'' (close the quote, an escaped quote, open
// it again).
std::string shellEscape(std::string_view text);
// The text in single quotes: the shell reads it back unchanged.
std::string shellQuote(std::string_view text);

// True when `name` matches [A-Za-z_][A-Za-z0-9_]*: only such names may be
// written into an export line, where anything else would change the command.
bool ValidEnvName(std::string_view name);

}  // namespace orvalis::shellrun
