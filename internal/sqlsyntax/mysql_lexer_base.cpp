/*
 * Chooses token types for the MySQL lexer grammar from the matched text, the active SQL modes or
 * the next character in the input. It also keeps tokens in order: emitDot queues a "." while a
 * rule is still being matched, and nextToken delivers it ahead of the token that rule makes. The
 * queue and the version-comment flag carry over from one token to the next, so reset has to clear
 * both before the lexer reads other text.
 */
#include "internal/sqlsyntax/mysql_lexer_base.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "MySQLLexer.h"

namespace orvalis::sqlsyntax {

namespace {

// The character sets a "_name" introducer may name ("_utf8mb4'text'").
constexpr std::array<std::string_view, 42> kCharsets = {
    "armscii8", "ascii",   "big5",    "binary",  "cp1250",  "cp1251",  "cp1256",   "cp1257",
    "cp850",    "cp852",   "cp866",   "cp932",   "dec8",    "eucjpms", "euckr",    "gb18030",
    "gb2312",   "gbk",     "geostd8", "greek",   "hebrew",  "hp8",     "keybcs2",  "koi8r",
    "koi8u",    "latin1",  "latin2",  "latin5",  "latin7",  "macce",   "macroman", "sjis",
    "swe7",     "tis620",  "ucs2",    "ujis",    "utf16",   "utf16le", "utf32",    "utf8",
    "utf8mb3",  "utf8mb4"};

// The value LA gives at the end of input matches none of these, so a loop over blanks stops there.
bool IsBlank(size_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// -1, 0 or 1 as the digit string a (no leading zeros) compares with b.
int CompareDigits(std::string_view a, std::string_view b) {
  // Without leading zeros the longer number is the larger one. Only equal lengths need a character
  // comparison, which for digits is the numeric order.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

size_t MySQLNumberType(const std::string& digits) {
  // Leading zeros go first, as CompareDigits requires, but one digit stays: "000" becomes "0", not
  // an empty string.
  std::string_view value = digits;
  while (value.size() > 1 && value.front() == '0') value.remove_prefix(1);
  // The limits are the largest signed 32-bit, signed 64-bit and unsigned 64-bit values.
  // "0002147483648" is cut to "2147483648", one above the first limit, and so becomes a
  // LONG_NUMBER. Comparing digits as text means that a long number cannot overflow.
  if (CompareDigits(value, "2147483647") <= 0) return MySQLLexer::INT_NUMBER;
  if (CompareDigits(value, "9223372036854775807") <= 0) return MySQLLexer::LONG_NUMBER;
  if (CompareDigits(value, "18446744073709551615") <= 0) return MySQLLexer::ULONGLONG_NUMBER;
  return MySQLLexer::DECIMAL_NUMBER;
}

std::unique_ptr<antlr4::Token> MySQLLexerBase::nextToken() {
  // Tokens left from an earlier call go out before any new text is read.
  if (!pending_.empty()) {
    auto token = std::move(pending_.front());
    pending_.pop_front();
    return token;
  }
  auto next = antlr4::Lexer::nextToken();
  if (!pending_.empty()) {
    // The rule that made `next` queued a token that comes before it.
    pending_.push_back(std::move(next));
    // For ".name" the queue now holds "." and then the name: the "." is returned here, the name by
    // the next call.
    auto token = std::move(pending_.front());
    pending_.pop_front();
    return token;
  }
  return next;
}

void MySQLLexerBase::reset() {
  pending_.clear();
  inVersionComment = false;
  antlr4::Lexer::reset();
}

bool MySQLLexerBase::isVersionComment() {
  // "/*!" and at least five digits: the code inside counts when the server
  // is at least that version.
  const std::string text = getText();
  if (text.size() < 8) return false;
  int version = 0;
  for (size_t i = 3; i < text.size() && i < 9; ++i) {
    if (text[i] < '0' || text[i] > '9') break;
    version = version * 10 + (text[i] - '0');
  }
  if (version > serverVersion) return false;
  inVersionComment = true;
  return true;
}

// Expects the current token to start at the ".". If that is index 5, the queued token covers 5 to
// 5 and the current token is left starting at 6, one column further on, so the two do not overlap.
void MySQLLexerBase::emitDot() {
  pending_.push_back(_factory->create({this, _input}, MySQLLexer::DOT_SYMBOL, ".", channel, tokenStartCharIndex,
                                      tokenStartCharIndex, tokenStartLine, tokenStartCharPositionInLine));
  ++tokenStartCharIndex;
  ++tokenStartCharPositionInLine;
}

// LA(1) is the character right behind the matched name. Without IgnoreSpace, "COUNT(" keeps the
// proposed type, but "COUNT (" yields an identifier.
size_t MySQLLexerBase::determineFunction(size_t proposed) {
  ssize_t ahead = 1;
  if (isSqlModeActive(SqlMode::IgnoreSpace)) {
    while (IsBlank(_input->LA(ahead))) ++ahead;
  }
  return _input->LA(ahead) == '(' ? proposed : static_cast<size_t>(MySQLLexer::IDENTIFIER);
}

void MySQLLexerBase::doLogicalOr() {
  setType(isSqlModeActive(SqlMode::PipesAsConcat) ? MySQLLexer::CONCAT_PIPES_SYMBOL
                                                  : MySQLLexer::LOGICAL_OR_OPERATOR);
}

void MySQLLexerBase::doIntNumber() { setType(MySQLNumberType(getText())); }

void MySQLLexerBase::doUnderscoreCharset() {
  std::string name = getText().substr(1);
  // Only ASCII letters are folded, which is enough for the list and does not depend on the locale:
  // "_UTF8MB4" is looked up as "utf8mb4".
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  bool known = std::find(kCharsets.begin(), kCharsets.end(), name) != kCharsets.end();
  setType(known ? MySQLLexer::UNDERSCORE_CHARSET : MySQLLexer::IDENTIFIER);
}

void MySQLLexerBase::doNot() {
  setType(isSqlModeActive(SqlMode::HighNotPrecedence) ? MySQLLexer::NOT2_SYMBOL : MySQLLexer::NOT_SYMBOL);
}

// Synonyms share the token of the name the parser knows.
void MySQLLexerBase::doAdddate() { setType(determineFunction(MySQLLexer::ADDDATE_SYMBOL)); }
void MySQLLexerBase::doBitAnd() { setType(determineFunction(MySQLLexer::BIT_AND_SYMBOL)); }
void MySQLLexerBase::doBitOr() { setType(determineFunction(MySQLLexer::BIT_OR_SYMBOL)); }
void MySQLLexerBase::doBitXor() { setType(determineFunction(MySQLLexer::BIT_XOR_SYMBOL)); }
void MySQLLexerBase::doCast() { setType(determineFunction(MySQLLexer::CAST_SYMBOL)); }
void MySQLLexerBase::doCount() { setType(determineFunction(MySQLLexer::COUNT_SYMBOL)); }
void MySQLLexerBase::doCurdate() { setType(determineFunction(MySQLLexer::CURDATE_SYMBOL)); }
void MySQLLexerBase::doCurrentDate() { setType(determineFunction(MySQLLexer::CURDATE_SYMBOL)); }
void MySQLLexerBase::doCurrentTime() { setType(determineFunction(MySQLLexer::CURTIME_SYMBOL)); }
void MySQLLexerBase::doCurtime() { setType(determineFunction(MySQLLexer::CURTIME_SYMBOL)); }
void MySQLLexerBase::doDateAdd() { setType(determineFunction(MySQLLexer::DATE_ADD_SYMBOL)); }
void MySQLLexerBase::doDateSub() { setType(determineFunction(MySQLLexer::DATE_SUB_SYMBOL)); }
void MySQLLexerBase::doExtract() { setType(determineFunction(MySQLLexer::EXTRACT_SYMBOL)); }
void MySQLLexerBase::doGroupConcat() { setType(determineFunction(MySQLLexer::GROUP_CONCAT_SYMBOL)); }
void MySQLLexerBase::doMax() { setType(determineFunction(MySQLLexer::MAX_SYMBOL)); }
void MySQLLexerBase::doMid() { setType(determineFunction(MySQLLexer::SUBSTRING_SYMBOL)); }
void MySQLLexerBase::doMin() { setType(determineFunction(MySQLLexer::MIN_SYMBOL)); }
void MySQLLexerBase::doNow() { setType(determineFunction(MySQLLexer::NOW_SYMBOL)); }
void MySQLLexerBase::doPosition() { setType(determineFunction(MySQLLexer::POSITION_SYMBOL)); }
void MySQLLexerBase::doSessionUser() { setType(determineFunction(MySQLLexer::USER_SYMBOL)); }
void MySQLLexerBase::doStddevSamp() { setType(determineFunction(MySQLLexer::STDDEV_SAMP_SYMBOL)); }
// STDDEV, STDDEV_POP and STD are one function in MySQL, the population standard deviation.
// STDDEV_SAMP computes another value and keeps its own token.
void MySQLLexerBase::doStddev() { setType(determineFunction(MySQLLexer::STD_SYMBOL)); }
void MySQLLexerBase::doStddevPop() { setType(determineFunction(MySQLLexer::STD_SYMBOL)); }
void MySQLLexerBase::doStd() { setType(determineFunction(MySQLLexer::STD_SYMBOL)); }
void MySQLLexerBase::doSubdate() { setType(determineFunction(MySQLLexer::SUBDATE_SYMBOL)); }
void MySQLLexerBase::doSubstr() { setType(determineFunction(MySQLLexer::SUBSTRING_SYMBOL)); }
void MySQLLexerBase::doSubstring() { setType(determineFunction(MySQLLexer::SUBSTRING_SYMBOL)); }
void MySQLLexerBase::doSum() { setType(determineFunction(MySQLLexer::SUM_SYMBOL)); }
void MySQLLexerBase::doSysdate() { setType(determineFunction(MySQLLexer::SYSDATE_SYMBOL)); }
void MySQLLexerBase::doSystemUser() { setType(determineFunction(MySQLLexer::USER_SYMBOL)); }
void MySQLLexerBase::doTrim() { setType(determineFunction(MySQLLexer::TRIM_SYMBOL)); }
void MySQLLexerBase::doVariance() { setType(determineFunction(MySQLLexer::VARIANCE_SYMBOL)); }
void MySQLLexerBase::doVarPop() { setType(determineFunction(MySQLLexer::VARIANCE_SYMBOL)); }
void MySQLLexerBase::doVarSamp() { setType(determineFunction(MySQLLexer::VAR_SAMP_SYMBOL)); }

}  // namespace orvalis::sqlsyntax
