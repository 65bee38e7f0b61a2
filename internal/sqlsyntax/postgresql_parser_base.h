#pragma once
// The members the PostgreSQL parser grammar calls from its actions and
// predicates. One parser instance belongs to one check on one thread.

#include "antlr4-runtime.h"

namespace orvalis::sqlsyntax {

class PostgreSQLParserBase : public antlr4::Parser {
 public:
  explicit PostgreSQLParserBase(antlr4::TokenStream* input) : antlr4::Parser(input) {}

 protected:
  // A routine body is a string constant in whatever language the routine
  // names; the check stops at the string and does not parse its content.
  void ParseRoutineBody() {}
  // Postfix operators were dropped from the language; the two factorial
  // spellings are the only ones still accepted after an operand.
  bool OnlyAcceptableOps();
};

}  // namespace orvalis::sqlsyntax
