#include "internal/sqlsyntax/postgresql_lexer_base.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include "PostgreSQLLexer.h"

namespace orvalis::sqlsyntax {

bool IsUnicodeLetter(size_t code_point) {
  // The process runs in the "C" locale, whose iswalpha knows ASCII only; the
  // built-in C.UTF-8 locale classifies every code point.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (code_point > 0x10FFFF) return false;
  if (utf8 == static_cast<locale_t>(nullptr)) return true;  // accept rather than reject valid names
  return iswalpha_l(static_cast<wint_t>(code_point), utf8) != 0;
}

void PostgreSQLLexerBase::reset() {
  tags_.clear();
  antlr4::Lexer::reset();
}

void PostgreSQLLexerBase::PushTag() { tags_.push_back(getText()); }

bool PostgreSQLLexerBase::IsTag() { return !tags_.empty() && getText() == tags_.back(); }

void PostgreSQLLexerBase::PopTag() {
  if (!tags_.empty()) tags_.pop_back();
}

// A '-' followed by '-' starts a comment, not an operator.
bool PostgreSQLLexerBase::CheckLaMinus() { return _input->LA(1) != '-'; }

// A '/' followed by '*' starts a comment, not an operator.
bool PostgreSQLLexerBase::CheckLaStar() { return _input->LA(1) != '*'; }

bool PostgreSQLLexerBase::CharIsLetter() { return IsUnicodeLetter(_input->LA(-1)); }

bool PostgreSQLLexerBase::CheckIfUtf32Letter() {
  // Only a character stream of UTF-16 units holds surrogate pairs; ours holds
  // code points, but a pair is still judged as the character it encodes.
  size_t high = _input->LA(-2);
  size_t low = _input->LA(-1);
  size_t code_point = ((high - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
  return IsUnicodeLetter(code_point);
}

// "1..10" is the integer 1 followed by "..": give the two dots back.
void PostgreSQLLexerBase::HandleNumericFail() {
  _input->seek(_input->index() - 2);
  getInterpreter<antlr4::atn::LexerATNSimulator>()->setCharPositionInLine(getCharPositionInLine() - 2);
  setType(PostgreSQLLexer::Integral);
}

void PostgreSQLLexerBase::HandleLessLessGreaterGreater() {
  const std::string text = getText();
  if (text == "<<") setType(PostgreSQLLexer::LESS_LESS);
  if (text == ">>") setType(PostgreSQLLexer::GREATER_GREATER);
}

bool PostgreSQLLexerBase::IsSemiColon() { return _input->LA(1) == ';'; }

}  // namespace orvalis::sqlsyntax
