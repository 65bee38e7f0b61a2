/*
 * Checks PostgreSQL text by giving runCheck the grammar's entry rule and its nesting tokens.
 */
#include "PostgreSQLLexer.h"
#include "PostgreSQLParser.h"
#include "internal/sqlsyntax/check_core.h"

namespace orvalis::sqlsyntax {

std::optional<std::string> checkPostgres(std::string_view sql) {
  using L = PostgreSQLLexer;
  // Built on the first call and shared by later ones, so the threads keep their warm caches
  // between checks.
  static ParsePool pool(kParseStackBytes, kParseThreadsPerDialect);
  static const DialectTokens dialect{
      .opening = {L::OPEN_PAREN, L::OPEN_BRACKET, L::CASE},
      .closing = {L::CLOSE_PAREN, L::CLOSE_BRACKET, L::END_P},
      .prefix_operators = {L::PLUS, L::MINUS, L::Operator, L::NOT},
      .terminator = std::nullopt,
      .max_parse_depth = 2500,
  };
  return runCheck<PostgreSQLLexer, PostgreSQLParser>(pool, sql, dialect,
                                                     [](PostgreSQLParser& parser) { parser.root(); });
}

}  // namespace orvalis::sqlsyntax
