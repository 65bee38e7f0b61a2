/*
 * Hands T-SQL text to runCheck together with the token types that mark nesting and prefix
 * operators, and starts the parse at the tsql_file rule.
 */
#include "TSqlLexer.h"
#include "TSqlParser.h"
#include "internal/sqlsyntax/check_core.h"

namespace orvalis::sqlsyntax {

std::optional<std::string> checkTSQL(std::string_view sql) {
  using L = TSqlLexer;
  // Built on the first call and then kept, so later checks share its threads.
  static ParsePool pool(kParseStackBytes, kParseThreadsPerDialect);
  static const DialectTokens dialect{
      .opening = {L::LR_BRACKET, L::CASE},
      .closing = {L::RR_BRACKET, L::END},
      .prefix_operators = {L::PLUS, L::MINUS, L::BIT_NOT, L::NOT},
      .terminator = std::nullopt,
      .max_parse_depth = 700,
  };
  return runCheck<TSqlLexer, TSqlParser>(pool, sql, dialect, [](TSqlParser& parser) { parser.tsql_file(); });
}

}  // namespace orvalis::sqlsyntax
