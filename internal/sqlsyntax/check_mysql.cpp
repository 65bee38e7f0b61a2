#include "MySQLLexer.h"
#include "MySQLParser.h"
#include "internal/sqlsyntax/check_core.h"

namespace orvalis::sqlsyntax {

// The grammar's `query` rule wants each statement to end with ";" and stops
// after the first; `queries` reads them all. The final ";" that clients let
// users leave out is added on the token stream, so a trailing comment does
// not hide that it is missing.
std::optional<std::string> checkMySQL(std::string_view sql) {
  using L = MySQLLexer;
  static ParsePool pool(kParseStackBytes, kParseThreadsPerDialect);
  static const DialectTokens dialect{
      .opening = {L::OPEN_PAR_SYMBOL, L::OPEN_CURLY_SYMBOL, L::CASE_SYMBOL},
      .closing = {L::CLOSE_PAR_SYMBOL, L::CLOSE_CURLY_SYMBOL, L::END_SYMBOL},
      .prefix_operators = {L::PLUS_OPERATOR, L::MINUS_OPERATOR, L::LOGICAL_NOT_OPERATOR, L::BITWISE_NOT_OPERATOR,
                           L::NOT_SYMBOL, L::NOT2_SYMBOL, L::BINARY_SYMBOL},
      .terminator = L::SEMICOLON_SYMBOL,
      .max_parse_depth = 1400,
  };
  return runCheck<MySQLLexer, MySQLParser>(pool, sql, dialect, [](MySQLParser& parser) { parser.queries(); });
}

}  // namespace orvalis::sqlsyntax
