#pragma once
// The members the MySQL parser grammar calls from its predicates: the same
// server version and SQL modes as the lexer's (MySQL 8.2, ANSI_QUOTES).
// One parser instance belongs to one check on one thread.

#include <cstdint>

#include "antlr4-runtime.h"
#include "internal/sqlsyntax/mysql_lexer_base.h"

namespace orvalis::sqlsyntax {

class MySQLParserBase : public antlr4::Parser {
 public:
  explicit MySQLParserBase(antlr4::TokenStream* input) : antlr4::Parser(input) {}

  bool isSqlModeActive(SqlMode mode) const { return (sqlModes & static_cast<std::uint8_t>(mode)) != 0; }

  int serverVersion = kMySQLServerVersion;
  std::uint8_t sqlModes = kMySQLSqlModes;

 protected:
  ORVALIS_MYSQL_VERSION_PREDICATES(ORVALIS_MYSQL_VERSION_MEMBERS)

  // With ANSI_QUOTES a double-quoted text names something ...
  bool isPureIdentifier() const { return isSqlModeActive(SqlMode::AnsiQuotes); }
  // ... and without it, it is a string.
  bool isTextStringLiteral() const { return !isSqlModeActive(SqlMode::AnsiQuotes); }
  // "(SELECT ...) INTO ..." was accepted by a few releases only.
  bool isSelectStatementWithInto() const { return serverVersion >= 80024 && serverVersion < 80031; }
  // "AS 'body'" for routines written in another language.
  bool isStoredRoutineBody() const { return serverVersion >= 80032; }
};

}  // namespace orvalis::sqlsyntax
