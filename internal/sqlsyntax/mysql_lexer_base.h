#pragma once
// The members the MySQL lexer grammar calls from its actions and predicates:
// the server version that decides which keywords exist, the SQL modes that
// change how quotes, "||" and NOT read, function names that are keywords only
// before "(", the integer size classes, charset introducers, version comments
// ("/*!80000 ... */") and the "." split off identifiers such as "t.select".
// One lexer instance belongs to one check on one thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "antlr4-runtime.h"

namespace orvalis::sqlsyntax {

// The server's SQL modes that change what the grammar accepts.
enum class SqlMode : std::uint8_t {
  AnsiQuotes = 1 << 0,         // "x" is an identifier, not a string
  HighNotPrecedence = 1 << 1,  // NOT binds tighter than comparisons
  PipesAsConcat = 1 << 2,      // "||" concatenates instead of OR
  IgnoreSpace = 1 << 3,        // a function name may be followed by blanks before "("
  NoBackslashEscapes = 1 << 4, // "\" is an ordinary character in strings
};

// The version and modes the check assumes: MySQL 8.2 with ANSI_QUOTES.
inline constexpr int kMySQLServerVersion = 80200;
inline constexpr std::uint8_t kMySQLSqlModes = static_cast<std::uint8_t>(SqlMode::AnsiQuotes);

// Keyword predicates by server version; the grammars name them one by one.
#define ORVALIS_MYSQL_VERSION_PREDICATES(X) \
  X(80004) X(80011) X(80012) X(80013) X(80014) X(80016) X(80017) X(80018) X(80019) X(80021) \
  X(80022) X(80023) X(80024) X(80025) X(80027) X(80031) X(80032) X(80100) X(80200)

#define ORVALIS_MYSQL_VERSION_MEMBERS(v)                              \
  bool isServerVersionGe##v() const { return serverVersion >= v; } \
  bool isServerVersionLt##v() const { return serverVersion < v; }

class MySQLLexerBase : public antlr4::Lexer {
 public:
  explicit MySQLLexerBase(antlr4::CharStream* input) : antlr4::Lexer(input) {}

  std::unique_ptr<antlr4::Token> nextToken() override;
  void reset() override;

  bool isSqlModeActive(SqlMode mode) const { return (sqlModes & static_cast<std::uint8_t>(mode)) != 0; }

  int serverVersion = kMySQLServerVersion;
  std::uint8_t sqlModes = kMySQLSqlModes;

 protected:
  ORVALIS_MYSQL_VERSION_PREDICATES(ORVALIS_MYSQL_VERSION_MEMBERS)

  bool isMasterCompressionAlgorithm() const { return serverVersion >= 80018 && serverVersion < 80024; }
  bool isDoubleQuotedText() const { return !isSqlModeActive(SqlMode::NoBackslashEscapes); }
  bool isSingleQuotedText() const { return !isSqlModeActive(SqlMode::NoBackslashEscapes); }
  // Dollar quotes enclose routine bodies written in another language.
  bool doDollarQuotedStringText() const { return serverVersion >= 80032; }

  bool isVersionComment();
  bool isInVersionComment() const { return inVersionComment; }
  void startInVersionComment() { inVersionComment = true; }
  void endInVersionComment() { inVersionComment = false; }

  void emitDot();
  void doLogicalOr();
  void doIntNumber();
  void doUnderscoreCharset();
  void doNot();

  void doAdddate();
  void doBitAnd();
  void doBitOr();
  void doBitXor();
  void doCast();
  void doCount();
  void doCurdate();
  void doCurrentDate();
  void doCurrentTime();
  void doCurtime();
  void doDateAdd();
  void doDateSub();
  void doExtract();
  void doGroupConcat();
  void doMax();
  void doMid();
  void doMin();
  void doNow();
  void doPosition();
  void doSessionUser();
  void doStddevSamp();
  void doStddev();
  void doStddevPop();
  void doStd();
  void doSubdate();
  void doSubstr();
  void doSubstring();
  void doSum();
  void doSysdate();
  void doSystemUser();
  void doTrim();
  void doVariance();
  void doVarPop();
  void doVarSamp();

  // Inside "/*! ... */" whose content counts as code.
  bool inVersionComment = false;

 private:
  // A function name is a keyword only when "(" follows; else an identifier.
  size_t determineFunction(size_t proposed);

  // Tokens recognised ahead of the current one (the "." of ".name").
  std::deque<std::unique_ptr<antlr4::Token>> pending_;
};

// The integer token type (INT_NUMBER, LONG_NUMBER, ULONGLONG_NUMBER or
// DECIMAL_NUMBER) for a run of decimal digits, by the value's size.
size_t MySQLNumberType(const std::string& digits);

}  // namespace orvalis::sqlsyntax
