/*
 * Exercises the shared check code on real grammars: how thrown failures become messages, how a
 * pool shares its threads, whether the prediction memo changes answers, and when the guarded
 * stream throws. The pool tests park a check inside its entry rule with promises, so signals and
 * not sleeps set the order. The memo tests use pools of one thread, because the caches are
 * thread-local and a job must land on the thread whose caches it reads or sets.
 */
#include "internal/sqlsyntax/check_core.h"

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "MySQLLexer.h"
#include "MySQLParser.h"
#include "PostgreSQLLexer.h"
#include "PostgreSQLParser.h"
#include "SQLiteLexer.h"
#include "SQLiteParser.h"
#include "TSqlLexer.h"
#include "TSqlParser.h"
#include "internal/sqlsyntax/verdict_corpus.h"

namespace orvalis::sqlsyntax {
namespace {

// Counts only parentheses, unlike checkSQLite, which also counts CASE and prefix operators.
// Nesting by those is held here by max_parse_depth alone.
const DialectTokens kSQLite{
    .opening = {SQLiteLexer::OPEN_PAR},
    .closing = {SQLiteLexer::CLOSE_PAR},
    .prefix_operators = {},
    .terminator = std::nullopt,
    .max_parse_depth = 1600,
};

// BEGIN is not an opener, so the END of a block outside brackets and CASE is a stray closer, which
// the buffer absorbs at depth 0.
const DialectTokens kTSql{
    .opening = {TSqlLexer::LR_BRACKET, TSqlLexer::CASE},
    .closing = {TSqlLexer::RR_BRACKET, TSqlLexer::END},
    .prefix_operators = {TSqlLexer::PLUS, TSqlLexer::MINUS, TSqlLexer::BIT_NOT, TSqlLexer::NOT},
    .terminator = std::nullopt,
    .max_parse_depth = 700,
};

// Whatever the runtime or the grammar code throws ends the check with a
// message, and the parse thread goes on serving checks.
TEST(RunCheck, TurnsEveryFailureIntoAMessage) {
  // With a single thread, each case runs where the one before it threw, so the plain parse at the
  // end shows that the thread survived.
  ParsePool pool(kParseStackBytes, 1);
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
    auto got = runCheck<SQLiteLexer, SQLiteParser>(pool, "SELECT 1", kSQLite, c.entry);
    // No message and an empty message compare alike here, which lets "" stand for accepted text.
    EXPECT_EQ(got.value_or(""), c.message);
  }
}

// A check that stays in its parse until released, and a plain check.
struct HeldCheck {
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> released = false;
  // runCheck calls the entry a second time when the fast pass fails, and setting a promise twice
  // would throw.
  std::once_flag once;

  std::optional<std::string> run(ParsePool& pool) {
    // A promise gives out its future once, so run() may be called once per object. The shared
    // future can be waited on in both passes.
    auto go = release.get_future().share();
    return runCheck<SQLiteLexer, SQLiteParser>(pool, "SELECT 1", kSQLite, [&, go](SQLiteParser& p) {
      std::call_once(once, [&] { started.set_value(); });
      go.wait();
      p.parse();
    });
  }
  void let_go() {
    // Set before the promise, so whatever runs after the held check wakes sees true.
    released = true;
    release.set_value();
  }
};

std::optional<std::string> quickCheck(ParsePool& pool, const char* sql) {
  return runCheck<SQLiteLexer, SQLiteParser>(pool, sql, kSQLite, [](SQLiteParser& p) { p.parse(); });
}

TEST(ParsePool, AHeldCheckDoesNotHoldUpTheOthers) {
  ParsePool pool(kParseStackBytes, 2);
  HeldCheck held;
  auto started = held.started.get_future();
  std::thread slow([&] { EXPECT_EQ(held.run(pool), std::nullopt); });
  // Without this wait the quick checks could start before the held one occupies its thread, and
  // the test would prove nothing.
  started.wait();
  auto others = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(quickCheck(pool, "SELECT 1"), std::nullopt);
      EXPECT_EQ(quickCheck(pool, "SELEC 1"), "line 1:0 mismatched input 'SELEC' expecting <EOF>");
    }
  });
  // Generous: the checks take milliseconds; only a pool that makes them wait
  // for the held one gets here.
  bool answered = others.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "checks waited for the held one";
  // Still false here, so the answers came while the other check was parked, not after it ended.
  EXPECT_FALSE(held.released);
  EXPECT_EQ(pool.Threads(), 2u);
  held.let_go();
  slow.join();
  others.wait();
}

TEST(ParsePool, ChecksPastTheBoundWaitTheirTurn) {
  ParsePool pool(kParseStackBytes, 1);
  HeldCheck held;
  auto started = held.started.get_future();
  std::thread slow([&] { held.run(pool); });
  started.wait();
  // A plain bool is enough: it is written on the pool's thread and read only after waiting.join().
  bool ran_after_release = false;
  std::thread waiting([&] {
    runCheck<SQLiteLexer, SQLiteParser>(pool, "SELECT 1", kSQLite,
                                        [&](SQLiteParser& p) {
                                          ran_after_release = held.released;
                                          p.parse();
                                        });
  });
  // The second check may not have been submitted yet. The result is the same either way, since the
  // only thread comes free after released is set.
  held.let_go();
  slow.join();
  waiting.join();
  EXPECT_TRUE(ran_after_release);
  EXPECT_EQ(pool.Threads(), 1u);
}

// The memo of full-context predictions must never change an answer: every
// text of the corpus gets the message it gets without the memo.
template <typename Lexer, typename Parser, typename Entry>
void ExpectMemoAnswersAsTheRuntime(const std::string& dialect, const DialectTokens& tokens, Entry entry) {
  // Separate pools mean separate threads, and so separate caches: the memo filled on one side
  // cannot reach the other.
  ParsePool memoized(kParseStackBytes, 1);
  ParsePool plain(kParseStackBytes, 1);
  // Must run before the first check. The pool has one thread, so the setting reaches every check
  // made on it.
  plain.Run([] { threadCaches<Lexer, Parser>().use_memo = false; });
  size_t compared = 0;
  for (const auto& text : VerdictCorpus()) {
    if (text.dialect != dialect || text.sql.size() > 4096) continue;
    auto want = runCheck<Lexer, Parser>(plain, text.sql, tokens, entry);
    auto got = runCheck<Lexer, Parser>(memoized, text.sql, tokens, entry);
    EXPECT_EQ(got, want) << text.name << ": " << text.sql;
    ++compared;
  }
  // Guards against a filter or dialect name that matches too little and lets the loop pass without
  // comparing much.
  EXPECT_GT(compared, 500u);
}

TEST(FullContextMemo, AnswersAsTheRuntimeDoes) {
  ExpectMemoAnswersAsTheRuntime<SQLiteLexer, SQLiteParser>("sqlite", kSQLite,
                                                           [](SQLiteParser& p) { p.parse(); });
  ExpectMemoAnswersAsTheRuntime<TSqlLexer, TSqlParser>("tsql", kTSql, [](TSqlParser& p) { p.tsql_file(); });
}

// The parser is built only to reach its ATN; nothing is parsed.
template <typename Lexer, typename Parser>
bool grammarHasPredicates() {
  antlr4::ANTLRInputStream input("");
  Lexer lexer(&input);
  antlr4::CommonTokenStream tokens(&lexer);
  Parser parser(&tokens);
  return hasSemanticPredicates(parser.getATN());
}

TEST(FullContextMemo, FillsOnlyForGrammarsWithoutSemanticPredicates) {
  // Answers of the grammars with predicates may depend on more than tokens.
  EXPECT_TRUE((grammarHasPredicates<PostgreSQLLexer, PostgreSQLParser>()));
  EXPECT_TRUE((grammarHasPredicates<MySQLLexer, MySQLParser>()));
  EXPECT_FALSE((grammarHasPredicates<SQLiteLexer, SQLiteParser>()));
  EXPECT_FALSE((grammarHasPredicates<TSqlLexer, TSqlParser>()));

  // T-SQL needs full-context predictions for an ordinary SELECT, so its
  // memo fills; the next check of the text answers the same.
  ParsePool pool(kParseStackBytes, 1);
  auto entry = [](TSqlParser& p) { p.tsql_file(); };
  const std::string select = CorpusSeeds("tsql").at(5);
  EXPECT_EQ((runCheck<TSqlLexer, TSqlParser>(pool, select, kTSql, entry)), std::nullopt);
  size_t stored = 0;
  // Read in a job on the pool's thread, as the test's own thread would see a different, empty
  // memo.
  pool.Run([&] { stored = threadCaches<TSqlLexer, TSqlParser>().memo.Size(); });
  EXPECT_GT(stored, 0u);
  EXPECT_EQ((runCheck<TSqlLexer, TSqlParser>(pool, select, kTSql, entry)), std::nullopt);
}

TEST(GuardedTokenStream, StopsWhenTheTimeIsUp) {
  antlr4::ANTLRInputStream input("SELECT 1");
  SQLiteLexer lexer(&input);
  // The deadline has already passed, but the clock is read only on every 256th look-ahead, so the
  // loop must go beyond 256 calls.
  GuardedTokenStream stream(&lexer, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_THROW(
      for (int i = 0; i < 1000; ++i) stream.LA(1), CheckTimeout);
}

// Each consume() steps over a number and its blank, two tokens. The first loop's 50010 calls cover
// 100020 tokens, past the limit, yet must not throw.
TEST(GuardedTokenStream, StopsAPredictionThatLooksTooFarAhead) {
  std::string text;
  for (size_t i = 0; i < 2 * kMaxLookahead; ++i) text += "1 ";  // a number and a hidden blank each
  antlr4::ANTLRInputStream input(text);
  SQLiteLexer lexer(&input);
  GuardedTokenStream stream(&lexer, std::chrono::steady_clock::now() + std::chrono::hours(1));
  // Consuming outside a prediction has no bound.
  for (size_t i = 0; i < kMaxLookahead / 2 + 10; ++i) stream.consume();
  // A prediction that has ended must leave no bound behind.
  stream.release(stream.mark());
  // Distance now counts from this mark, not from the start of the text, so the throw comes at the
  // 50001st consume(), 100002 tokens on.
  ssize_t marker = stream.mark();
  EXPECT_THROW(
      for (size_t i = 0; i <= kMaxLookahead; ++i) stream.consume(), LookaheadTooFar);
  stream.release(marker);
}

}  // namespace
}  // namespace orvalis::sqlsyntax
