#include "internal/sqlsyntax/check_core.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "SQLiteLexer.h"
#include "SQLiteParser.h"

namespace orvalis::sqlsyntax {
namespace {

const DialectTokens kSQLite{
    .opening = {SQLiteLexer::OPEN_PAR},
    .closing = {SQLiteLexer::CLOSE_PAR},
    .prefix_operators = {},
    .terminator = std::nullopt,
    .max_parse_depth = 1600,
};

// Whatever the runtime or the grammar code throws ends the check with a
// message, and the parse thread goes on serving checks.
TEST(RunCheck, TurnsEveryFailureIntoAMessage) {
  ParseThread thread(kParseStackBytes);
  struct Case {
    std::function<void(SQLiteParser&)> entry;
    std::string message;
  };
  const Case cases[] = {
      {[](SQLiteParser&) { throw std::runtime_error("boom"); }, "SQL syntax check failed: boom"},
      {[](SQLiteParser&) { throw 42; }, "SQL syntax check failed"},
      {[](SQLiteParser&) { throw CheckTimeout{}; }, timeoutMessage()},
      {[](SQLiteParser&) { throw LookaheadTooFar{3, 4}; }, "line 3:4 SQL text is too complex to check"},
      {[](SQLiteParser& p) { p.parse(); }, ""},
  };
  for (const auto& c : cases) {
    auto got = runCheck<SQLiteLexer, SQLiteParser>(thread, "SELECT 1", kSQLite, c.entry);
    EXPECT_EQ(got.value_or(""), c.message);
  }
}

TEST(GuardedTokenStream, StopsWhenTheTimeIsUp) {
  antlr4::ANTLRInputStream input("SELECT 1");
  SQLiteLexer lexer(&input);
  GuardedTokenStream stream(&lexer, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_THROW(
      for (int i = 0; i < 1000; ++i) stream.LA(1), CheckTimeout);
}

TEST(GuardedTokenStream, StopsAPredictionThatLooksTooFarAhead) {
  std::string text;
  for (size_t i = 0; i < 2 * kMaxLookahead; ++i) text += "1 ";  // a number and a hidden blank each
  antlr4::ANTLRInputStream input(text);
  SQLiteLexer lexer(&input);
  GuardedTokenStream stream(&lexer, std::chrono::steady_clock::now() + std::chrono::hours(1));
  // Consuming outside a prediction has no bound.
  for (size_t i = 0; i < kMaxLookahead / 2 + 10; ++i) stream.consume();
  stream.release(stream.mark());
  ssize_t marker = stream.mark();
  EXPECT_THROW(
      for (size_t i = 0; i <= kMaxLookahead; ++i) stream.consume(), LookaheadTooFar);
  stream.release(marker);
}

}  // namespace
}  // namespace orvalis::sqlsyntax
