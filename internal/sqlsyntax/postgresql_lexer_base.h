#pragma once
// The members the PostgreSQL lexer grammar calls from its actions and
// predicates: dollar-quote tags, the look-ahead that keeps "--" and "/*" out
// of operators, letters beyond ASCII in identifiers, and the "1..2" split.
// One lexer instance belongs to one check on one thread.

#include <string>
#include <vector>

#include "antlr4-runtime.h"

namespace orvalis::sqlsyntax {

class PostgreSQLLexerBase : public antlr4::Lexer {
 public:
  explicit PostgreSQLLexerBase(antlr4::CharStream* input) : antlr4::Lexer(input) {}

  void reset() override;

 protected:
  void PushTag();
  bool IsTag();
  void PopTag();
  void UnterminatedBlockCommentDebugAssert() {}
  bool CheckLaMinus();
  bool CheckLaStar();
  bool CharIsLetter();
  bool CheckIfUtf32Letter();
  void HandleNumericFail();
  void HandleLessLessGreaterGreater();
  bool IsSemiColon();

 private:
  // Open dollar-quote tags ("$body$"), innermost last.
  std::vector<std::string> tags_;
};

// True when the code point is a letter in Unicode's sense (not only ASCII).
bool IsUnicodeLetter(size_t code_point);

}  // namespace orvalis::sqlsyntax
