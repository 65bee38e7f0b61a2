#pragma once
// What the four dialect checks share: the limits applied before parsing, the
// token buffer that judges nesting (and MySQL's missing final ";") before the
// parser starts, the time budget, and runCheck, which ties them together on
// one of the dialect's parse threads. Included only by the check_*.cpp files, which
// are the only ones that see the generated lexers and parsers.

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "antlr4-runtime.h"
#include "internal/sqlsyntax/checks.h"
#include "internal/sqlsyntax/error_listener.h"
#include "internal/sqlsyntax/parse_pool.h"
#include "internal/sqlsyntax/prediction_caches.h"

namespace orvalis::sqlsyntax {

// The stack of each parse thread; it holds far more than the deepest nesting
// that passes the limit needs, and untouched pages cost nothing.
inline constexpr size_t kParseStackBytes = size_t{256} << 20;

// How many checks of one dialect run at once. Each thread keeps its own
// caches (bounded, see kMaxCachedStates), so this also bounds memory.
inline constexpr size_t kParseThreadsPerDialect = 4;

// How a dialect's tokens nest and end.
struct DialectTokens {
  // Nesting as the text shows it: brackets and CASE ... END open and close
  // a level, and each prefix operator in a run ("- - ~1", "NOT NOT a")
  // nests what follows it.
  std::vector<size_t> opening;
  std::vector<size_t> closing;
  std::vector<size_t> prefix_operators;
  // When set, this statement terminator is added before the end of input
  // unless the last token on the default channel already is one.
  std::optional<size_t> terminator;
  // The deepest rule nesting a parse may reach: a little more than
  // kMaxNestingDepth nested brackets or subqueries need in this grammar.
  // Nesting without brackets ("- - - 1", CASE in CASE, BEGIN in BEGIN) costs
  // the runtime's prediction time and memory that grow faster than the
  // nesting, so it is bounded too.
  size_t max_parse_depth = 0;
};

// The refusal for text that is too long or not valid UTF-8, or none.
std::optional<std::string> checkInputBounds(std::string_view sql);

// Thrown (through the generated parser) when a check's time is up.
struct CheckTimeout {};

// Thrown when one prediction looks further ahead than kMaxLookahead tokens.
struct LookaheadTooFar {
  size_t line;
  size_t column;
};

// How far one decision of the parser may look ahead, in tokens hidden ones
// included. Some decisions look to the end of the statement (MySQL's SELECT
// cannot tell whether INTO follows), so this is far beyond any statement
// people write; it stops shapes the nesting rules do not see from making
// the runtime's prediction walk, and cache, the whole input.
inline constexpr size_t kMaxLookahead = 100000;

// The cached prediction states of a grammar on one thread beyond which the
// caches are dropped after a check, so that odd inputs cannot grow them
// without bound; the next checks warm them up again. A dialect's first
// thread serves nearly every check; the further ones, which only serve
// while it is busy, keep less, so that a dialect's caches stay under twice
// what one thread may keep.
inline constexpr size_t kMaxCachedStates = 200000;
inline constexpr size_t kMaxCachedStatesOfFurtherThreads = kMaxCachedStates / (2 * (kParseThreadsPerDialect - 1));

// Lexes the whole input before the parser starts, so that nesting is judged
// on real tokens (brackets in strings and comments do not count). Hands the
// tokens to the parser one at a time and forwards each lexer error just
// before the token during whose recognition it was reported, which keeps the
// order in which a lazily lexing parser would have seen them.
class BufferedTokenSource : public antlr4::TokenSource, private antlr4::BaseErrorListener {
 public:
  BufferedTokenSource(antlr4::Lexer& lexer, const DialectTokens& dialect);

  // The nesting refusal, or none.
  const std::optional<std::string>& refusal() const { return refusal_; }
  bool hasLexerErrors() const { return has_lexer_errors_; }
  void forwardErrorsTo(antlr4::ANTLRErrorListener* listener) { forward_to_ = listener; }

  std::unique_ptr<antlr4::Token> nextToken() override;
  size_t getLine() const override;
  size_t getCharPositionInLine() override;
  antlr4::CharStream* getInputStream() override { return lexer_.getInputStream(); }
  std::string getSourceName() override { return lexer_.getSourceName(); }
  antlr4::TokenFactory<antlr4::CommonToken>* getTokenFactory() override { return lexer_.getTokenFactory(); }

 private:
  struct LexError {
    size_t line;
    size_t column;
    std::string message;
  };
  struct Entry {
    std::unique_ptr<antlr4::Token> token;
    std::vector<LexError> errors_before;
  };

  void syntaxError(antlr4::Recognizer*, antlr4::Token*, size_t line, size_t column, const std::string& message,
                   std::exception_ptr) override;
  void addTerminator(size_t type);

  antlr4::Lexer& lexer_;
  std::vector<Entry> entries_;
  std::vector<LexError> pending_errors_;
  size_t next_ = 0;
  size_t end_index_ = 0;  // where the input ends
  size_t end_line_ = 1;
  size_t end_column_ = 0;
  antlr4::ANTLRErrorListener* forward_to_ = nullptr;
  std::optional<std::string> refusal_;
  bool has_lexer_errors_ = false;
};

// Ends the parse when rules nest deeper than the dialect allows.
class DepthGuard : public antlr4::tree::ParseTreeListener {
 public:
  struct TooDeep {
    size_t line;
    size_t column;
  };

  DepthGuard(antlr4::Parser& parser, size_t max_depth) : parser_(parser), max_depth_(max_depth) {}

  void enterEveryRule(antlr4::ParserRuleContext* ctx) override;
  void exitEveryRule(antlr4::ParserRuleContext*) override { --depth_; }
  void visitTerminal(antlr4::tree::TerminalNode*) override {}
  void visitErrorNode(antlr4::tree::ErrorNode*) override {}

 private:
  antlr4::Parser& parser_;
  size_t max_depth_;
  size_t depth_ = 0;
};

std::string tooDeepMessage(const DepthGuard::TooDeep& where);

// A token stream that ends the parse once the check's time is up or one
// prediction looks too far ahead. The runtime brackets every prediction with
// mark() and release().
class GuardedTokenStream : public antlr4::CommonTokenStream {
 public:
  GuardedTokenStream(antlr4::TokenSource* source, std::chrono::steady_clock::time_point deadline)
      : antlr4::CommonTokenStream(source), deadline_(deadline) {}

  size_t LA(ssize_t i) override;
  void consume() override;
  ssize_t mark() override;
  void release(ssize_t marker) override;

 private:
  std::chrono::steady_clock::time_point deadline_;
  unsigned calls_ = 0;
  bool predicting_ = false;
  size_t prediction_start_ = 0;
};

// Drops the thread's prediction caches of a grammar when they have grown past
// its bound (kMaxCachedStates). Runs when the check's lexer and parser go away.
class CacheTrimmer {
 public:
  CacheTrimmer(antlr4::Lexer& lexer, antlr4::Parser& parser, GrammarCaches& caches)
      : lexer_(lexer), parser_(parser), caches_(caches) {}
  ~CacheTrimmer();
  CacheTrimmer(const CacheTrimmer&) = delete;
  CacheTrimmer& operator=(const CacheTrimmer&) = delete;

 private:
  antlr4::Lexer& lexer_;
  antlr4::Parser& parser_;
  GrammarCaches& caches_;
};

// The calling thread's caches for the grammar of Lexer and Parser.
template <typename Lexer, typename Parser>
GrammarCaches& threadCaches() {
  static thread_local GrammarCaches caches;
  return caches;
}

std::string timeoutMessage();
std::string tooComplexMessage(const LookaheadTooFar& where);
std::string failureMessage(std::exception_ptr error);

// The fast pass: simple (SLL) prediction, which the runtime caches fully,
// stopping at the first error. When it gets through, the text is valid
// whatever the full prediction would do; when it stops, the caller parses
// again the default way, so messages are those of the default parse.
template <typename Parser, typename Entry>
bool acceptsFast(Parser& parser, const DialectTokens& dialect, Entry& entry) {
  auto bail = std::make_shared<antlr4::BailErrorStrategy>();
  parser.setErrorHandler(bail);
  parser.template getInterpreter<antlr4::atn::ParserATNSimulator>()->setPredictionMode(
      antlr4::atn::PredictionMode::SLL);
  DepthGuard guard(parser, dialect.max_parse_depth);
  parser.addParseListener(&guard);
  bool accepted = true;
  try {
    entry(parser);
  } catch (const antlr4::ParseCancellationException&) {
    accepted = false;
  }
  parser.removeParseListener(&guard);
  parser.setErrorHandler(std::make_shared<antlr4::DefaultErrorStrategy>());
  parser.template getInterpreter<antlr4::atn::ParserATNSimulator>()->setPredictionMode(
      antlr4::atn::PredictionMode::LL);
  return accepted;
}

// The check of one dialect: `entry` invokes the grammar's entry rule.
template <typename Lexer, typename Parser, typename Entry>
std::optional<std::string> runCheck(ParsePool& pool, std::string_view sql, const DialectTokens& dialect,
                                    Entry entry) {
  if (auto refusal = checkInputBounds(sql)) return refusal;
  std::optional<std::string> result;
  const std::function<void()> job = [&] {
    try {
      auto deadline = std::chrono::steady_clock::now() + kCheckTimeBudget;
      antlr4::ANTLRInputStream input{std::string(sql)};
      Lexer lexer(&input);
      GrammarCaches& caches = threadCaches<Lexer, Parser>();
      caches.install(lexer);
      lexer.removeErrorListeners();
      BufferedTokenSource tokens(lexer, dialect);
      if (tokens.refusal()) {
        result = tokens.refusal();
        return;
      }
      auto listener = newErrorListener();
      tokens.forwardErrorsTo(listener.get());
      GuardedTokenStream stream(&tokens, deadline);
      Parser parser(&stream);
      caches.install(parser);
      CacheTrimmer trimmer(lexer, parser, caches);
      parser.setBuildParseTree(false);  // the tree would only be dropped
      parser.removeErrorListeners();
      if (!tokens.hasLexerErrors() && acceptsFast(parser, dialect, entry)) return;
      // Invalid text, or too hard for the fast pass: parse again with the
      // library's default prediction and error strategy for its messages.
      stream.seek(0);
      parser.reset();
      parser.addErrorListener(listener.get());
      DepthGuard guard(parser, dialect.max_parse_depth);
      parser.addParseListener(&guard);
      entry(parser);
      result = listener->Err();
    } catch (const DepthGuard::TooDeep& where) {
      result = tooDeepMessage(where);
    } catch (const LookaheadTooFar& where) {
      result = tooComplexMessage(where);
    } catch (const CheckTimeout&) {
      result = timeoutMessage();
    } catch (...) {
      result = failureMessage(std::current_exception());
    }
  };
  if (!pool.Run(job)) return "SQL syntax check failed: cannot start its thread";
  return result;
}

}  // namespace orvalis::sqlsyntax
