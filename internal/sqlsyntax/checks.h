#pragma once
// The syntax checks of the four grammars. Each returns the first error that
// the lexer or the parser reports, as "line L:C message", or none when the
// text is valid. Text longer than kMaxSqlBytes, not valid UTF-8, or nested
// deeper than kMaxNestingDepth levels (brackets, CASE, runs of prefix
// operators) is refused before parsing, and a parse that nests its rules too
// deeply, looks too far ahead or runs past kCheckTimeBudget is stopped; each
// gives its own message. Safe to call from any number of threads: up to
// kParseThreadsPerDialect checks of one dialect run at once, each on a parse
// thread of the dialect, and further ones wait for a thread.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvalis::sqlsyntax {

// A check holds every token of the text and the parser's contexts for them,
// several hundred bytes per character at worst; this keeps one check well
// under 200 MB.
inline constexpr size_t kMaxSqlBytes = size_t{256} << 10;
inline constexpr int kMaxNestingDepth = 100;
inline constexpr std::chrono::seconds kCheckTimeBudget{10};

std::optional<std::string> checkPostgres(std::string_view sql);
std::optional<std::string> checkMySQL(std::string_view sql);
std::optional<std::string> checkSQLite(std::string_view sql);
std::optional<std::string> checkTSQL(std::string_view sql);

}  // namespace orvalis::sqlsyntax
