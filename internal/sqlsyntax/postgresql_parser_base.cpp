/*
 * Answers a grammar predicate by peeking at the next token's text, without consuming the token.
 */
#include "internal/sqlsyntax/postgresql_parser_base.h"

namespace orvalis::sqlsyntax {

bool PostgreSQLParserBase::OnlyAcceptableOps() {
  const antlr4::Token* next = getTokenStream()->LT(1);
  if (next == nullptr) return false;
  const std::string text = next->getText();
  return text == "!" || text == "!!";
}

}  // namespace orvalis::sqlsyntax
