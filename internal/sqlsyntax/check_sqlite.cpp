/*
 * Checks SQLite text by giving runCheck the grammar's entry rule and its nesting tokens.
 */
#include "SQLiteLexer.h"
#include "SQLiteParser.h"
#include "internal/sqlsyntax/check_core.h"

namespace orvalis::sqlsyntax {

std::optional<std::string> checkSQLite(std::string_view sql) {
  using L = SQLiteLexer;
  // Static, so that all calls share the same few threads and the prediction caches they hold.
  static ParsePool pool(kParseStackBytes, kParseThreadsPerDialect);
  static const DialectTokens dialect{
      .opening = {L::OPEN_PAR, L::CASE_},
      .closing = {L::CLOSE_PAR, L::END_},
      .prefix_operators = {L::PLUS, L::MINUS, L::TILDE, L::NOT_},
      .terminator = std::nullopt,
      .max_parse_depth = 1600,
  };
  return runCheck<SQLiteLexer, SQLiteParser>(pool, sql, dialect, [](SQLiteParser& parser) { parser.parse(); });
}

}  // namespace orvalis::sqlsyntax
